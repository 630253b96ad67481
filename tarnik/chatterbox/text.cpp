#include "tarnik/chatterbox/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/tokenizers/unicode.h"

namespace tarnik::chatterbox {

namespace tk = platform::tokenizers;
namespace uc = platform::tokenizers::unicode;
using platform::fail;

namespace {

constexpr std::string_view kEmptyText = "You need to add some text for me to talk.";
constexpr int64_t kStartSpeech = 6561;
constexpr int64_t kStopSpeech = 6562;
constexpr int64_t kSpeechVocab = 6561;
// The largest tokenizer.json we accept (the shipped one is a few hundred kilobytes).
constexpr size_t kMaxTokenizerBytes = 64u << 20;

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPunctuation = {{
    {"...", ", "},
    {"\u2026", ", "},
    {":", ","},
    {" - ", ", "},
    {";", ", "},
    {"\u2014", "-"},
    {"\u2013", "-"},
    {" ,", ","},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2019", "'"},
}};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// ICU's full upper-case mapping of a UTF-8 text (root locale), which may lengthen it.
std::string to_upper(std::string_view s) {
    std::u16string in;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = uc::next_code_point(s, i);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            in += char16_t(0xD800 + (cp >> 10));
            in += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            in += char16_t(cp);
        }
    }
    std::u16string out(in.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToUpper(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()),
                             reinterpret_cast<UChar const*>(in.data()), int32_t(in.size()), "", &status);
    if (U_FAILURE(status)) return std::string(s);
    std::string utf8;
    for (int32_t i = 0; i < n; ++i) {
        char32_t cp = out[size_t(i)];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n) cp = 0x10000 + ((cp - 0xD800) << 10) + (out[size_t(++i)] - 0xDC00);
        uc::append_utf8(utf8, cp);
    }
    return utf8;
}

}  // namespace

std::string chatterbox_puncNorm(std::string_view text) {
    if (text.empty()) return std::string(kEmptyText);
    std::string s;
    std::vector<std::string_view> clusters = uc::grapheme_clusters(text);
    size_t i = 0;
    char32_t const first = uc::next_code_point(clusters.front(), i);
    if (u_islower(UChar32(first))) {
        s = to_upper(clusters.front());
        s.append(text.substr(clusters.front().size()));
    } else {
        s = std::string(text);
    }

    // Collapse Unicode white space: split at every white-space character, drop empty pieces.
    std::string collapsed;
    std::string piece;
    for (size_t pos = 0; pos < s.size();) {
        size_t const start = pos;
        char32_t cp = uc::next_code_point(s, pos);
        if (uc::is_whitespace(cp)) {
            if (!piece.empty()) {
                if (!collapsed.empty()) collapsed += ' ';
                collapsed += piece;
                piece.clear();
            }
        } else {
            piece.append(s, start, pos - start);
        }
    }
    if (!piece.empty()) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += piece;
    }

    for (auto const& [from, to] : kPunctuation) collapsed = replace_all(std::move(collapsed), from, to);

    size_t b = collapsed.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = collapsed.find_last_not_of(" \t");
    std::string out = collapsed.substr(b, e - b + 1);
    std::string_view const last = uc::grapheme_clusters(out).back();
    if (last != "." && last != "!" && last != "?" && last != "-" && last != ",") out += '.';
    return out;
}

Result<ChatterboxEnglishTokenizer> ChatterboxEnglishTokenizer::from_json(nlohmann::json const& tokenizer_json) {
    if (!tokenizer_json.is_object()) return fail("tokenizer.json is not a JSON object");
    tk::TokenizerConfig config{.tokenizer_class = "PreTrainedTokenizer", .clean_up_tokenization_spaces = false};
    tk::Tokenizer t = TRY(tk::Tokenizer::from_json(tokenizer_json, config, false));
    return ChatterboxEnglishTokenizer(std::make_shared<tk::Tokenizer const>(std::move(t)));
}

Result<ChatterboxEnglishTokenizer> ChatterboxEnglishTokenizer::load(std::filesystem::path const& path) {
    std::string text = TRY(platform::fs::read_file(path, {.max_bytes = kMaxTokenizerBytes}));
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return fail("Failed to parse '{}': not valid JSON", path.string());
    auto r = from_json(parsed);
    if (!r && parsed.is_object()) return fail("Failed to load '{}': {}", path.string(), r.error());
    return r;
}

std::vector<int64_t> ChatterboxEnglishTokenizer::encode(std::string_view text) const {
    std::string spaced = replace_all(std::string(text), " ", spaceToken);
    std::vector<uint32_t> ids = m_tokenizer->encode(spaced, false);
    return std::vector<int64_t>(ids.begin(), ids.end());
}

std::string ChatterboxEnglishTokenizer::decode(std::vector<int64_t> const& ids) const {
    std::vector<uint32_t> known;
    for (int64_t id : ids)
        if (id >= 0 && id <= int64_t(UINT32_MAX)) known.push_back(uint32_t(id));
    std::string text = m_tokenizer->decode(known, false);
    text = replace_all(std::move(text), " ", "");
    text = replace_all(std::move(text), spaceToken, " ");
    text = replace_all(std::move(text), "[STOP]", "");
    return replace_all(std::move(text), "[UNK]", "");
}

std::vector<int64_t> chatterbox_dropInvalidSpeechTokens(std::vector<int64_t> const& tokens) {
    if (tokens.empty()) return tokens;
    size_t s = 0;
    for (size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i] == kStartSpeech) {
            s = i + 1;
            break;
        }
    size_t e = tokens.size();
    for (size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i] == kStopSpeech) {
            e = i;
            break;
        }
    if (e <= s) return {};
    return std::vector<int64_t>(tokens.begin() + std::ptrdiff_t(s), tokens.begin() + std::ptrdiff_t(e));
}

std::vector<int64_t> chatterbox_filterSpeechTokens(std::vector<int64_t> const& tokens) {
    std::vector<int64_t> out;
    for (int64_t t : tokens)
        if (t >= 0 && t < kSpeechVocab) out.push_back(t);
    return out;
}

}  // namespace tarnik::chatterbox
