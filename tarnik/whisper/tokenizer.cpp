#include "tarnik/whisper/tokenizer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/tokenizers/byte_level_ranks.h"
#include "platform/tokenizers/unicode.h"
#include "tarnik/whisper/audio.h"

namespace tarnik::whisper {

namespace stdfs = std::filesystem;
namespace uni = platform::tokenizers::unicode;
namespace ptk = platform::tokenizers;
using platform::fail;

std::vector<std::string> const& whisperLanguageCodes() {
    static std::vector<std::string> const codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar",  "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th",  "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn",  "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km",  "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps",  "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

namespace {

std::string tokenizer_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Line breaks of the rank file: LF, CR (and CR LF), VT, FF, U+0085, U+2028, U+2029.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    auto push = [&](size_t end) {
        if (end > start) lines.push_back(text.substr(start, end - start));
    };
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        if (c == '\n' || c == '\v' || c == '\f') len = 1;
        else if (c == '\r') len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) len = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            len = 3;
        if (len) {
            push(i);
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    push(text.size());
    return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::optional<int64_t> parse_rank(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

bool debug_enabled() { return std::getenv("TARNIK_DEBUG") != nullptr; }

}  // namespace

std::optional<std::string> decodeBase64Strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + size_t(k)];
            if (c == '=') {
                // Padding only at the end of the last quantum, at most two.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
            } else {
                if (pad) return std::nullopt;
                v[k] = base64_value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out.push_back(char(n >> 16 & 0xFF));
        if (pad < 2) out.push_back(char(n >> 8 & 0xFF));
        if (pad < 1) out.push_back(char(n & 0xFF));
    }
    return out;
}

Result<WhisperTokenizer> WhisperTokenizer::load(bool multilingual, int64_t numLanguages,
                                                std::optional<std::string> language, std::optional<WhisperTask> task,
                                                std::optional<stdfs::path> const& assets_dir,
                                                std::optional<stdfs::path> const& model_dir) {
    std::string name = multilingual ? ptk::kWhisperMultilingualRanksFile : "gpt2.tiktoken";
    std::optional<stdfs::path> dir = assets_dir ? assets_dir : bundle_resources_dir();
    std::error_code ec;
    // The multilingual ranks ship with no build here; the download derives them into the model's
    // own folder, and a derived file counts only when it is exactly the published one.
    if (multilingual && model_dir && (!dir || !stdfs::exists(*dir / name, ec))) {
        stdfs::path file = *model_dir / name;
        if (!stdfs::exists(file, ec))
            return fail("Whisper tokenizer rank file {} not found in {} (it is made when the model is downloaded: "
                        "download the model again)",
                        name, model_dir->string());
        std::string text = TRY(platform::fs::read_file(file, {.max_bytes = platform::fs::kMaxDocumentBytes}));
        TRY_VOID(ptk::check_whisper_multilingual_ranks(text, file.string()));
        return fromRankText(text, file.string(), multilingual, numLanguages, std::move(language), task);
    }
    if (!dir) return fail("Whisper tokenizer rank file {} not found: no resource directory is known", name);
    stdfs::path file = *dir / name;
    if (!stdfs::exists(file, ec)) return fail("Whisper tokenizer rank file {} not found in {}", name, dir->string());
    std::string text = TRY(platform::fs::read_file(file, {.max_bytes = platform::fs::kMaxDocumentBytes}));
    if (!uni::is_valid_utf8(text)) return fail("Failed to read '{}': the file is not UTF-8 text", file.string());
    return fromRankText(text, file.string(), multilingual, numLanguages, std::move(language), task);
}

Result<WhisperTokenizer> WhisperTokenizer::fromRankText(std::string_view text, std::string const& label,
                                                        bool multilingual, int64_t numLanguages,
                                                        std::optional<std::string> language,
                                                        std::optional<WhisperTask> task) {
    WhisperTokenizer t;
    t.multilingual = multilingual;
    if (multilingual) {
        if (language) language = tokenizer_ascii_lower(*language);
        t.language = language;
        t.task = task.value_or(WhisperTask::transcribe);
    }

    struct Entry {
        int64_t rank;
        std::string bytes;
        size_t line;
    };
    std::vector<Entry> entries;
    entries.reserve(50000);
    int64_t max_rank = -1;
    size_t max_line = 0;
    auto lines = split_lines(text);
    for (size_t li = 0; li < lines.size(); ++li) {
        auto fields = split_fields(lines[li]);
        if (fields.size() != 2) continue;
        std::optional<std::string> bytes = decodeBase64Strict(fields[0]);
        if (!bytes) {
            if (fields[0] != "=") continue;
            bytes = std::string();
        }
        std::optional<int64_t> rank = parse_rank(fields[1]);
        // A negative rank has no slot in the table; it is skipped like any malformed line.
        if (!rank || *rank < 0) continue;
        if (*rank > max_rank) {
            max_rank = *rank;
            max_line = li + 1;
        }
        t.m_max_token_bytes = std::max(t.m_max_token_bytes, bytes->size());
        entries.push_back({*rank, std::move(*bytes), li + 1});
    }
    // Ranks index the table: one far beyond the entry count would allocate for nothing.
    if (max_rank > int64_t(2 * entries.size()) + (int64_t(1) << 20))
        return fail("Whisper rank file {}: rank {} on line {} is far beyond its {} entries", label, max_rank, max_line,
                    entries.size());
    t.m_base_vocab.assign(size_t(max_rank + 1), std::string());
    for (auto& e : entries) t.m_base_vocab[size_t(e.rank)] = std::move(e.bytes);
    t.m_lookup.reserve(t.m_base_vocab.size());
    for (size_t i = 0; i < t.m_base_vocab.size(); ++i) t.m_lookup[t.m_base_vocab[i]] = int64_t(i);
    if (debug_enabled())
        std::fprintf(stderr, "[whisper-debug] tokenizer entries=%zu maxRank=%lld baseCount=%lld\n", entries.size(),
                     (long long)max_rank, (long long)(max_rank + 1));

    int64_t const langs = std::clamp<int64_t>(numLanguages, 0, 100);
    t.numLanguages = langs;
    int64_t id = max_rank + 1;
    auto add = [&](std::string name) {
        t.m_special_by_id[id] = name;
        t.m_special_by_name[std::move(name)] = id;
        ++id;
    };
    add("<|endoftext|>");
    add("<|startoftranscript|>");
    for (int64_t i = 0; i < langs; ++i) add("<|" + whisperLanguageCodes()[size_t(i)] + "|>");
    add("<|translate|>");
    add("<|transcribe|>");
    add("<|startoflm|>");
    add("<|startofprev|>");
    add("<|nospeech|>");
    add("<|notimestamps|>");
    for (int k = 0; k <= 1500; ++k) add(fmt::format("<|{}.{:02d}|>", k * 2 / 100, k * 2 % 100));
    auto get = [&](char const* name) { return t.m_special_by_name.at(name); };
    t.eot = get("<|endoftext|>");
    t.sot = get("<|startoftranscript|>");
    t.transcribe = get("<|transcribe|>");
    t.translate = get("<|translate|>");
    t.noSpeech = get("<|nospeech|>");
    t.noTimestamps = get("<|notimestamps|>");
    t.timestampBegin = get("<|0.00|>");
    t.sotLM = get("<|startoflm|>");
    t.sotPrev = get("<|startofprev|>");
    if (debug_enabled())
        std::fprintf(stderr, "[whisper-debug] special ids eot=%lld sot=%lld translate=%lld transcribe=%lld noTimestamps=%lld\n",
                     (long long)t.eot, (long long)t.sot, (long long)t.translate, (long long)t.transcribe,
                     (long long)t.noTimestamps);

    t.sotSequence = {t.sot};
    if (multilingual) {
        if (t.language) {
            auto const& codes = whisperLanguageCodes();
            for (int64_t i = 0; i < langs; ++i)
                if (codes[size_t(i)] == *t.language) {
                    t.sotSequence.push_back(t.sot + 1 + i);
                    break;
                }
        }
        t.sotSequence.push_back(*t.task == WhisperTask::translate ? t.translate : t.transcribe);
    }
    t.sotSequenceIncludingNoTimestamps = t.sotSequence;
    t.sotSequenceIncludingNoTimestamps.push_back(t.noTimestamps);
    return t;
}

std::vector<int64_t> WhisperTokenizer::encode(std::string_view text) const {
    std::vector<int64_t> out;
    size_t i = 0;
    std::string key;
    while (i < text.size()) {
        size_t n = std::min(text.size() - i, m_max_token_bytes);
        bool found = false;
        for (; n >= 1; --n) {
            key.assign(text.substr(i, n));
            auto it = m_lookup.find(key);
            if (it != m_lookup.end()) {
                out.push_back(it->second);
                i += n;
                found = true;
                break;
            }
        }
        if (!found) ++i;
    }
    return out;
}

std::string_view WhisperTokenizer::tokenBytes(int64_t id) const {
    if (id < 0 || id >= int64_t(m_base_vocab.size())) return {};
    return m_base_vocab[size_t(id)];
}

std::string WhisperTokenizer::decode(std::vector<int64_t> const& ids, bool withTimestamps) const {
    std::string bytes;
    for (int64_t id : ids) {
        if (!withTimestamps && id >= timestampBegin) continue;
        if (id >= 0 && id < int64_t(m_base_vocab.size())) bytes += m_base_vocab[size_t(id)];
        else if (withTimestamps)
            if (auto it = m_special_by_id.find(id); it != m_special_by_id.end()) bytes += it->second;
    }
    return uni::decode_lossy(bytes);
}

std::optional<int64_t> WhisperTokenizer::specialTokenId(std::string const& text) const {
    auto it = m_special_by_name.find(text);
    if (it == m_special_by_name.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> WhisperTokenizer::specialTokenText(int64_t id) const {
    auto it = m_special_by_id.find(id);
    if (it == m_special_by_id.end()) return std::nullopt;
    return it->second;
}

std::vector<int64_t> WhisperTokenizer::nonSpeechTokens() const {
    std::set<int64_t> result;
    for (char const* s : {" -", " '"}) {
        auto ids = encode(s);
        if (!ids.empty()) result.insert(ids[0]);
    }
    static std::vector<std::string> const symbols = [] {
        std::vector<std::string> v;
        for (char const* s : {"\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^",
                              "_", "`", "{", "|", "}", "~", "「", "」", "『", "』"})
            v.emplace_back(s);
        for (char const* s : {"<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))",
                              "[[", "]]", "{{", "}}", "♪♪", "♪♪♪"})
            v.emplace_back(s);
        for (char const* s : {"♩", "♪", "♫", "♬", "♭", "♮", "♯"}) v.emplace_back(s);
        return v;
    }();
    for (size_t i = 0; i < symbols.size(); ++i) {
        bool music = i >= symbols.size() - 7;
        for (std::string const& text : {symbols[i], " " + symbols[i]}) {
            auto ids = encode(text);
            if (ids.size() == 1 || (ids.size() > 1 && music)) result.insert(ids[0]);
        }
    }
    return {result.begin(), result.end()};
}

std::vector<int64_t> WhisperTokenizer::defaultSuppressTokens() const {
    std::set<int64_t> result{transcribe, translate, sot, sotPrev, sotLM, noSpeech};
    for (int64_t id : nonSpeechTokens()) result.insert(id);
    return {result.begin(), result.end()};
}

std::vector<int64_t> WhisperTokenizer::allLanguageTokens() const {
    std::vector<int64_t> out;
    if (!multilingual) return out;
    for (int64_t i = 0; i < numLanguages; ++i) out.push_back(sot + 1 + i);
    return out;
}

std::vector<std::string> WhisperTokenizer::allLanguageCodes() const {
    auto const& codes = whisperLanguageCodes();
    return {codes.begin(), codes.begin() + numLanguages};
}

std::optional<int64_t> WhisperTokenizer::languageTokenId(std::string_view code) const {
    if (!multilingual) return std::nullopt;
    std::string lower = tokenizer_ascii_lower(code);
    for (int64_t i = 0; i < numLanguages; ++i)
        if (whisperLanguageCodes()[size_t(i)] == lower) return sot + 1 + i;
    return std::nullopt;
}

std::optional<std::string> WhisperTokenizer::languageCode(int64_t id) const {
    if (!multilingual) return std::nullopt;
    int64_t i = id - sot - 1;
    if (i < 0 || i >= numLanguages) return std::nullopt;
    return whisperLanguageCodes()[size_t(i)];
}

namespace {

std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) out.push_back(uni::next_code_point(s, i));
    return out;
}

bool all_punctuation(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t cp = uni::next_code_point(text, i);
        if (!u_ispunct(UChar32(cp))) return false;
    }
    return true;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::vector<int64_t>>> WhisperTokenizer::splitOnUnicode(
    std::vector<int64_t> const& ids) const {
    std::u32string full = code_points(decode(ids, true));
    std::vector<std::string> words;
    std::vector<std::vector<int64_t>> word_tokens;
    std::vector<int64_t> current;
    size_t offset = 0;
    for (int64_t id : ids) {
        current.push_back(id);
        std::string decoded = decode(current, true);
        std::u32string cps = code_points(decoded);
        size_t bad = cps.find(U'\uFFFD');
        bool take = bad == std::u32string::npos || offset + bad >= full.size() || full[offset + bad] == U'\uFFFD';
        if (take) {
            words.push_back(decoded);
            word_tokens.push_back(current);
            current.clear();
            offset += cps.size();
        }
    }
    return {std::move(words), std::move(word_tokens)};
}

std::pair<std::vector<std::string>, std::vector<std::vector<int64_t>>> WhisperTokenizer::splitToWordTokens(
    std::vector<int64_t> const& ids) const {
    static std::set<std::string> const no_spaces = {"zh", "ja", "th", "lo", "my", "yue"};
    if (language && no_spaces.contains(*language)) return splitOnUnicode(ids);
    auto [subwords, subword_tokens] = splitOnUnicode(ids);
    std::vector<std::string> words;
    std::vector<std::vector<int64_t>> word_tokens;
    for (size_t i = 0; i < subwords.size(); ++i) {
        std::string const& sub = subwords[i];
        auto const& toks = subword_tokens[i];
        bool special = !toks.empty() && toks[0] >= eot;
        bool with_space = !sub.empty() && sub[0] == ' ';
        std::string_view trimmed = platform::trim(sub);
        bool punctuation = trimmed.empty() || all_punctuation(trimmed);
        if (!special && !with_space && !punctuation && !words.empty()) {
            words.back() += sub;
            word_tokens.back().insert(word_tokens.back().end(), toks.begin(), toks.end());
        } else {
            words.push_back(sub);
            word_tokens.push_back(toks);
        }
    }
    return {std::move(words), std::move(word_tokens)};
}

}  // namespace tarnik::whisper
