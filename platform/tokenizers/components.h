#pragma once

// The stages of a tokenizer.json pipeline, as the loader builds them. Internal to the library.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace platform::tokenizers::detail {

using Json = nlohmann::json;

// Path-aware readers of tokenizer.json members. `where` names the object ("model",
// "pre_tokenizer.pretokenizers[1]") so an error says exactly what is wrong.
Result<Json const*> member(Json const& object, std::string_view key, std::string_view where);
Result<std::string> string_member(Json const& object, std::string_view key, std::string_view where);
Result<std::optional<std::string>> optional_string(Json const& object, std::string_view key,
                                                   std::string_view where);
Result<bool> bool_member(Json const& object, std::string_view key, bool fallback, std::string_view where);
Result<uint32_t> u32_value(Json const& value, std::string_view where);
Result<std::optional<uint64_t>> optional_uint(Json const& object, std::string_view key,
                                              std::string_view where);
Result<void> require_object(Json const& value, std::string_view where);
Result<std::string> type_of(Json const& object, std::string_view where);


// A Replace or Split pattern (a literal string or an Oniguruma regular expression): reports
// its non-overlapping matches as byte ranges.
struct PatternMatcher {
    virtual ~PatternMatcher() = default;
    virtual void find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const = 0;
};
Result<std::shared_ptr<PatternMatcher const>> make_pattern(Json const& object, std::string_view where);
// Replaces every match of the pattern by content.
std::string replace_all(PatternMatcher const& pattern, std::string_view text, std::string_view content);

struct Normalizer {
    virtual ~Normalizer() = default;
    virtual std::string normalize(std::string text) const = 0;
};
Result<std::unique_ptr<Normalizer>> make_normalizer(Json const& config, std::string const& where);

struct PreTokenizeContext {
    bool first_section = true;  // the piece starts the text given to encode
};
struct PreTokenizer {
    virtual ~PreTokenizer() = default;
    // Splits (and may rewrite) every piece in place.
    virtual void pre_tokenize(std::vector<std::string>& pieces, PreTokenizeContext const& context) const = 0;
};
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(Json const& config, std::string const& where);

struct Model {
    virtual ~Model() = default;
    // Appends the ids of one pre-tokenized word.
    virtual void tokenize(std::string_view word, std::vector<uint32_t>& out) const = 0;
    virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
    virtual std::optional<std::string_view> id_to_token(uint32_t id) const = 0;
    virtual size_t vocab_size() const = 0;
};
Result<std::unique_ptr<Model>> make_model(Json const& config);

struct DecodeToken {
    std::string text;
    bool added = false;  // an added token: decoders that map bytes pass it through unchanged
};
struct Decoder {
    virtual ~Decoder() = default;
    virtual void decode_chain(std::vector<DecodeToken>& tokens) const = 0;
};
Result<std::unique_ptr<Decoder>> make_decoder(Json const& config, std::string const& where);

using TokenLookup = std::function<std::optional<uint32_t>(std::string_view)>;
struct PostProcessor {
    virtual ~PostProcessor() = default;
    // Frames the ids of one sequence with the special tokens.
    virtual void process(std::vector<uint32_t>& ids) const = 0;
};
Result<std::unique_ptr<PostProcessor>> make_post_processor(Json const& config, std::string const& where,
                                                           TokenLookup const& lookup);

// The printable stand-in character for each byte in byte-level vocabularies, and back.
char32_t byte_to_char(uint8_t byte);
std::optional<uint8_t> char_to_byte(char32_t c);

// Removes the simple English tokenization artefacts (" ." -> ".", " n't" -> "n't", ...).
std::string clean_up_tokenization(std::string text);

}  // namespace platform::tokenizers::detail
