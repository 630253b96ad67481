#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"

namespace platform::tokenizers {

// The part of tokenizer_config.json that changes what the tokenizer does.
struct TokenizerConfig {
    std::optional<std::string> tokenizer_class;  // checked against the known classes when strict
    bool clean_up_tokenization_spaces = false;   // decode removes " ." and " n't" style artefacts

    // Reads the keys above from a parsed tokenizer_config.json object (other keys are ignored).
    static Result<TokenizerConfig> from_json(nlohmann::json const& object);
};

// A tokenizer read from a tokenizer.json file: normalizer, pre-tokenizer, model (byte-level or
// SentencePiece-style BPE, WordPiece), added tokens, post-processor and decoder.
//
// Thread: immutable after loading apart from an internal word cache behind its own lock, so one
// instance may encode and decode from any number of threads at once.
class Tokenizer {
public:
    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // Reads a tokenizer.json file. Errors name the file's problem ("model.merges[7]: ...").
    static Result<Tokenizer> from_file(std::filesystem::path const& path);
    // Reads <dir>/tokenizer.json and, when present, <dir>/tokenizer_config.json.
    static Result<Tokenizer> from_model_dir(std::filesystem::path const& dir, bool strict);
    // Builds from a parsed tokenizer.json object and a configuration.
    static Result<Tokenizer> from_json(nlohmann::json const& tokenizer_json, TokenizerConfig const& config,
                                       bool strict);
    // Builds from the text of a tokenizer.json file.
    static Result<Tokenizer> from_json_text(std::string_view text, TokenizerConfig const& config = {},
                                            bool strict = false);

    // Token ids of the text; with add_special_tokens the post-processor frames them (for example
    // with "<bos>" or "[CLS]"/"[SEP]"). Bytes that are not UTF-8 are read as U+FFFD. Never fails.
    std::vector<uint32_t> encode(std::string_view text, bool add_special_tokens) const;

    // Text of the ids. Unknown ids are left out; skip_special_tokens leaves out the added tokens
    // marked special. Ids that end inside a character give U+FFFD for the partial bytes.
    std::string decode(std::span<uint32_t const> ids, bool skip_special_tokens) const;

    // Id of a token text (added tokens first, then the model's vocabulary).
    std::optional<uint32_t> token_to_id(std::string_view token) const;
    // Text of a token id, or none when the id has no token.
    std::optional<std::string> id_to_token(uint32_t id) const;
    // True for an added token marked special.
    bool is_special(uint32_t id) const;
    // Number of entries in the model's vocabulary (added tokens not counted).
    size_t vocab_size() const;

private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::tokenizers
