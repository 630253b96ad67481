#include "tarnik/f5tts/vocab.h"

#include "platform/fs/fs.h"

namespace tarnik::f5tts {

using platform::fail;
using platform::Result;

namespace {
// The published vocabularies are a few thousand lines; a file far larger is not one.
constexpr std::size_t kMaxVocabBytes = 16 << 20;
constexpr std::size_t kMaxTokens = 1 << 20;

size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) return 2;
    if ((lead & 0xf0) == 0xe0) return 3;
    if ((lead & 0xf8) == 0xf0) return 4;
    return 1;
}
}  // namespace

std::vector<std::string> utf8_characters(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t n = utf8_length(static_cast<unsigned char>(text[i]));
        bool valid = i + n <= text.size();
        for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (!valid) n = 1;
        out.emplace_back(text.substr(i, n));
        i += n;
    }
    return out;
}

Result<Vocab> Vocab::load(std::filesystem::path const& file) {
    std::string text = TRY(platform::fs::read_file(file, {.max_bytes = kMaxVocabBytes}));
    Vocab v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(pos, end - pos);
        if (!token.empty() && token.back() == '\r') token.pop_back();
        pos = end + 1;
        if (v.m_tokens.size() >= kMaxTokens) return fail("Vocabulary {} has more than {} lines", file.string(), kMaxTokens);
        v.m_ids.emplace(token, int32_t(v.m_tokens.size()));  // the first of repeated lines keeps its id
        v.m_tokens.push_back(std::move(token));
    }
    if (v.m_tokens.empty()) return fail("Vocabulary {} is empty", file.string());
    return v;
}

std::vector<int32_t> Vocab::encode(std::string_view text) const {
    std::vector<int32_t> ids;
    for (std::string const& c : utf8_characters(text)) {
        auto found = m_ids.find(c);
        ids.push_back(found == m_ids.end() ? 0 : found->second);
    }
    return ids;
}

}  // namespace tarnik::f5tts
