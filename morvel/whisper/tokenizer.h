#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/tokenizers/tokenizer.h"

// The Whisper tokenizer: the library tokenizer of "tokenizer.json" plus the ids of the special,
// timestamp and language tokens found by their texts in the file's "added_tokens".
namespace morvel::whisper::tokenizer {

// The 100 language codes whose "<|code|>" tokens are language tokens, in Whisper's order.
extern std::array<std::string_view, 100> const LANGUAGE_CODES;
// The symbols whose tokens decoding suppresses.
extern std::array<std::string_view, 47> const NON_SPEECH_SYMBOLS;
// The music signs U+2669..U+266F.
extern std::array<std::string_view, 7> const MUSIC_SIGNS;

// One entry of "added_tokens" (other keys of the entry are ignored).
struct AddedToken {
    std::string content;
    uint32_t id = 0;
};

// The engine's partial reading of "tokenizer.json".
struct TokenizerJson {
    std::vector<AddedToken> added_tokens;
};

inline auto const& json_schema(AddedToken const*) {
    using platform::json::field;
    static auto const s = platform::json::record<AddedToken>("AddedToken", field("content", &AddedToken::content),
                                                             field("id", &AddedToken::id));
    return s;
}

inline auto const& json_schema(TokenizerJson const*) {
    using platform::json::field;
    static auto const s =
        platform::json::record<TokenizerJson>("TokenizerJson", field("added_tokens", &TokenizerJson::added_tokens));
    return s;
}

// Thread: immutable after loading; any thread may read it.
class Tokenizer {
public:
    // Loads dir + "/tokenizer.json".
    static platform::Result<Tokenizer> from_model_dir(std::string const& dir);

    // The library's encoding of `text` as one sequence, no special tokens added.
    std::vector<uint32_t> encode(std::string_view text) const;
    // The library's decoding with special tokens skipped.
    std::string decode(std::vector<uint32_t> const& ids) const;
    // The ids decoding suppresses: ascending, no duplicates.
    std::vector<uint32_t> non_speech_tokens() const;
    // The initial tokens of a decoding attempt: start, then (multilingual) language and task, then
    // no-timestamps when timestamps are off.
    std::vector<uint32_t> build_initial_tokens(std::optional<std::string> const& language,
                                               std::optional<std::string> const& task, bool timestamps,
                                               bool multilingual) const;
    // The language token used for `language` (or none given): its own, else "en", else the first
    // code of LANGUAGE_CODES the file has; none when the file has no language token.
    std::optional<uint32_t> language_token(std::optional<std::string> const& language) const;

    platform::tokenizers::Tokenizer inner;
    std::unordered_map<std::string, uint32_t> language_tokens;
    uint32_t sot = 0;
    uint32_t eot = 0;
    uint32_t translate = 0;
    uint32_t transcribe = 0;
    uint32_t no_captions = 0;
    uint32_t no_speech = 0;
    uint32_t no_timestamps = 0;
    uint32_t start_of_lm = 0;
    uint32_t start_of_prev = 0;
    uint32_t timestamp_begin = 0;
    // The largest id named in "added_tokens" (for the vocabulary-size check of the engine).
    uint32_t max_added_id = 0;

private:
    explicit Tokenizer(platform::tokenizers::Tokenizer inner_tokenizer) : inner(std::move(inner_tokenizer)) {}
    platform::Result<void> load_special_tokens(std::string const& path);
};

}  // namespace morvel::whisper::tokenizer
