#include "tarnik/wav2vec2/ctc_tokenizer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/tokenizers/unicode.h"

namespace tarnik::wav2vec2 {

using nlohmann::json;
using platform::fail;
using platform::Result;
namespace unicode = platform::tokenizers::unicode;

namespace {

Result<json> read_json(std::filesystem::path const& path) {
    std::string text = TRY(platform::fs::read_file(path, {.max_bytes = platform::fs::kMaxDocumentBytes}));
    try {
        return json::parse(text);
    } catch (json::exception const& e) {
        return fail("{}", e.what());
    }
}

// An optional string setting of tokenizer_config.json or special_tokens_map.json. Newer files
// write special tokens as {"content": "<pad>", "lstrip": false, ...}; their content is the token.
Result<std::optional<std::string>> string_setting(json const& object, char const* key, bool token,
                                                  char const* file) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (it->is_string()) return it->get<std::string>();
    if (token && it->is_object()) {
        auto content = it->find("content");
        if (content != it->end() && content->is_string()) return content->get<std::string>();
    }
    return fail("{}: `{}` must be a string", file, key);
}

struct Settings {
    std::optional<std::string> word_delimiter_token, replace_word_delimiter_char, pad_token, target_lang;
    std::optional<bool> do_lower_case;
    std::optional<std::string> unk_token, bos_token, eos_token, special_pad_token;
};

Result<void> read_tokenizer_config(std::filesystem::path const& path, Settings& s) {
    char const* file = "tokenizer_config.json";
    json j = TRY(read_json(path));
    if (!j.is_object()) return fail("{} must be a JSON object", file);
    s.word_delimiter_token = TRY(string_setting(j, "word_delimiter_token", true, file));
    s.replace_word_delimiter_char = TRY(string_setting(j, "replace_word_delimiter_char", false, file));
    s.pad_token = TRY(string_setting(j, "pad_token", true, file));
    s.target_lang = TRY(string_setting(j, "target_lang", false, file));
    auto lower = j.find("do_lower_case");
    if (lower != j.end() && !lower->is_null()) {
        if (!lower->is_boolean()) return fail("{}: `do_lower_case` must be a boolean", file);
        s.do_lower_case = lower->get<bool>();
    }
    return {};
}

Result<void> read_special_tokens_map(std::filesystem::path const& path, Settings& s) {
    char const* file = "special_tokens_map.json";
    json j = TRY(read_json(path));
    if (!j.is_object()) return fail("{} must be a JSON object", file);
    s.unk_token = TRY(string_setting(j, "unk_token", true, file));
    s.bos_token = TRY(string_setting(j, "bos_token", true, file));
    s.eos_token = TRY(string_setting(j, "eos_token", true, file));
    s.special_pad_token = TRY(string_setting(j, "pad_token", true, file));
    return {};
}

Result<std::map<std::string, int64_t>> parse_vocab_map(json const& object) {
    std::map<std::string, int64_t> out;
    for (auto const& [token, value] : object.items()) {
        if (!value.is_number()) return fail("Invalid vocab entry for token '{}' (expected number)", token);
        int64_t id = 0;
        if (value.is_number_unsigned()) {
            if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
                return fail("Invalid vocab entry for token '{}' (id {} does not fit 64 bits)", token,
                            value.get<uint64_t>());
            id = value.get<int64_t>();
        } else if (value.is_number_integer()) {
            id = value.get<int64_t>();
        } else {
            double d = std::trunc(value.get<double>());
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
                return fail("Invalid vocab entry for token '{}' (id {} does not fit 64 bits)", token,
                            value.get<double>());
            id = static_cast<int64_t>(d);
        }
        if (id < 0) return fail("Invalid vocab entry for token '{}' (negative id {})", token, id);
        out[token] = id;
    }
    return out;
}

}  // namespace

Result<Wav2Vec2CTCTokenizer> Wav2Vec2CTCTokenizer::load_from_directory(std::filesystem::path const& dir,
                                                                       std::optional<std::string> target_lang) {
    std::filesystem::path const vocab_path = dir / "vocab.json";
    std::filesystem::path const config_path = dir / "tokenizer_config.json";
    std::filesystem::path const special_path = dir / "special_tokens_map.json";
    Settings s;
    std::error_code ec;
    if (std::filesystem::exists(config_path, ec)) TRY_VOID(read_tokenizer_config(config_path, s));
    if (std::filesystem::exists(special_path, ec)) TRY_VOID(read_special_tokens_map(special_path, s));
    std::optional<std::string> lang = target_lang ? target_lang : s.target_lang;

    json vocab = TRY(read_json(vocab_path));
    if (!vocab.is_object()) return fail("Unexpected vocab.json type (expected object)");
    bool flat = std::all_of(vocab.begin(), vocab.end(), [](json const& v) { return v.is_number(); });
    json const* chosen = &vocab;
    if (!flat) {
        if (!lang) {
            std::vector<std::string> keys;
            for (auto const& item : vocab.items()) keys.push_back(item.key());
            std::sort(keys.begin(), keys.end());
            return fail(
                "vocab.json appears multilingual; please set target_lang in tokenizer_config.json or pass targetLang. "
                "Available: {}",
                fmt::join(keys, ", "));
        }
        auto it = vocab.find(*lang);
        if (it == vocab.end() || !it->is_object()) return fail("target_lang '{}' not found in vocab.json", *lang);
        chosen = &*it;
    }

    Wav2Vec2CTCTokenizer t;
    t.m_encoder = TRY(parse_vocab_map(*chosen));
    int64_t largest = 0;
    for (auto const& [token, id] : t.m_encoder) largest = std::max(largest, id);
    t.m_decoder_size = largest + 1;
    // Tokens that share an id: the one later in the encoder's (sorted) order is kept.
    if (largest < kDenseDecoderLimit) {
        t.m_dense_decoder.assign(static_cast<size_t>(largest + 1), std::string());
        for (auto const& [token, id] : t.m_encoder) t.m_dense_decoder[static_cast<size_t>(id)] = token;
    } else {
        for (auto const& [token, id] : t.m_encoder) t.m_sparse_decoder[id] = token;
    }

    if (s.word_delimiter_token) t.m_word_delimiter_token = *s.word_delimiter_token;
    if (s.replace_word_delimiter_char) t.m_replace_word_delimiter_char = *s.replace_word_delimiter_char;
    if (s.do_lower_case) t.m_do_lower_case = *s.do_lower_case;
    if (s.pad_token) t.m_pad_token = *s.pad_token;
    else if (s.special_pad_token) t.m_pad_token = *s.special_pad_token;
    if (s.unk_token) t.m_unk_token = *s.unk_token;
    if (s.bos_token) t.m_bos_token = *s.bos_token;
    if (s.eos_token) t.m_eos_token = *s.eos_token;

    auto pad = t.m_encoder.find(t.m_pad_token);
    if (pad == t.m_encoder.end()) return fail("pad_token '{}' not found in vocab", t.m_pad_token);
    t.m_pad_token_id = pad->second;
    if (auto d = t.m_encoder.find(t.m_word_delimiter_token); d != t.m_encoder.end())
        t.m_word_delimiter_token_id = d->second;
    return t;
}

std::string_view Wav2Vec2CTCTokenizer::token_for_id(int64_t id) const {
    if (id < 0) return {};
    if (!m_sparse_decoder.empty()) {
        auto it = m_sparse_decoder.find(id);
        return it == m_sparse_decoder.end() ? std::string_view() : std::string_view(it->second);
    }
    return static_cast<size_t>(id) < m_dense_decoder.size() ? std::string_view(m_dense_decoder[id])
                                                            : std::string_view();
}

Wav2Vec2CTCDecodeResult Wav2Vec2CTCTokenizer::decode_internal(std::vector<int64_t> const& ids, bool group_tokens,
                                                              bool spaces_between_special_tokens,
                                                              bool output_char_offsets,
                                                              bool output_word_offsets) const {
    Wav2Vec2CTCDecodeResult result;
    if (ids.empty()) return result;
    struct Run {
        std::string token;
        int64_t length;
    };
    std::vector<Run> runs;
    for (int64_t id : ids) {
        std::string_view token = token_for_id(id);
        if (token.empty()) token = m_unk_token;
        if (group_tokens && !runs.empty() && runs.back().token == token) ++runs.back().length;
        else runs.push_back({std::string(token), 1});
    }
    std::vector<std::string> processed;
    std::vector<Wav2Vec2CTCCharOffset> chars;
    int64_t frame = 0;
    for (Run const& run : runs) {
        int64_t start = frame;
        frame += run.length;
        if (run.token == m_pad_token) continue;
        std::string const& token = run.token == m_word_delimiter_token ? m_replace_word_delimiter_char : run.token;
        processed.push_back(token);
        if (output_char_offsets || output_word_offsets) chars.push_back({token, start, frame});
    }
    if (output_word_offsets) {
        std::optional<Wav2Vec2CTCWordOffset> open;
        for (auto const& c : chars) {
            if (c.character == m_replace_word_delimiter_char) {
                if (open && !open->word.empty()) result.word_offsets.push_back(*open);
                open.reset();
            } else if (!open) {
                open = Wav2Vec2CTCWordOffset{c.character, c.start_offset, c.end_offset};
            } else {
                open->word += c.character;
                open->end_offset = c.end_offset;
            }
        }
        if (open && !open->word.empty()) result.word_offsets.push_back(*open);
    }
    std::string joined = fmt::format("{}", fmt::join(processed, spaces_between_special_tokens ? " " : ""));
    std::string text(unicode::trim_whitespaces(joined));
    result.text = m_do_lower_case ? unicode::to_lower(text) : text;
    if (output_char_offsets) result.char_offsets = std::move(chars);
    return result;
}

std::string Wav2Vec2CTCTokenizer::decode(std::vector<int64_t> const& ids, bool group_tokens,
                                         bool spaces_between_special_tokens) const {
    return decode_internal(ids, group_tokens, spaces_between_special_tokens, false, false).text;
}

Wav2Vec2CTCDecodeResult Wav2Vec2CTCTokenizer::decode_with_offsets(std::vector<int64_t> const& ids, bool group_tokens,
                                                                  bool spaces_between_special_tokens,
                                                                  bool output_char_offsets,
                                                                  bool output_word_offsets) const {
    return decode_internal(ids, group_tokens, spaces_between_special_tokens, output_char_offsets,
                           output_word_offsets);
}

std::vector<std::string> Wav2Vec2CTCTokenizer::decode_batch(std::vector<std::vector<int64_t>> const& batch,
                                                            bool group_tokens,
                                                            bool spaces_between_special_tokens) const {
    std::vector<std::string> out;
    for (auto const& ids : batch) out.push_back(decode(ids, group_tokens, spaces_between_special_tokens));
    return out;
}

std::vector<Wav2Vec2CTCDecodeResult> Wav2Vec2CTCTokenizer::decode_batch_with_offsets(
    std::vector<std::vector<int64_t>> const& batch, bool group_tokens, bool spaces_between_special_tokens,
    bool output_char_offsets, bool output_word_offsets) const {
    std::vector<Wav2Vec2CTCDecodeResult> out;
    for (auto const& ids : batch)
        out.push_back(decode_internal(ids, group_tokens, spaces_between_special_tokens, output_char_offsets,
                                      output_word_offsets));
    return out;
}

}  // namespace tarnik::wav2vec2
