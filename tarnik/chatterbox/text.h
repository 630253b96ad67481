#pragma once

// The text side of Chatterbox: punctuation normalisation, the English text tokenizer over the
// model directory's tokenizer.json, and the two clean-ups of generated speech tokens.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include <nlohmann/json.hpp>
#include "platform/tokenizers/tokenizer.h"

namespace tarnik::chatterbox {

using platform::Result;

// Cleans text for T3: a placeholder sentence for empty text, the first letter upper-cased (ICU full
// mapping, so "ß" becomes "SS"), Unicode white space collapsed to single spaces, the 11-pair
// punctuation table, horizontal white space trimmed, and a full stop when the text does not end
// a sentence. Never fails.
std::string chatterbox_puncNorm(std::string_view text);

// The English text tokenizer of a model directory.
// Thread: immutable after loading; encode and decode from any thread.
class ChatterboxEnglishTokenizer {
public:
    static constexpr char const* spaceToken = "[SPACE]";

    // Reads tokenizer.json ("tokenizer.json is not a JSON object" for another top level); read,
    // parse and definition errors name the file.
    static Result<ChatterboxEnglishTokenizer> load(std::filesystem::path const& tokenizer_json_path);
    // Builds from a parsed tokenizer.json value.
    static Result<ChatterboxEnglishTokenizer> from_json(nlohmann::json const& tokenizer_json);

    // Ids of the text with every " " replaced by the space token, without special tokens.
    std::vector<int64_t> encode(std::string_view text) const;
    // Text of the ids: plain spaces removed, the space token read as a space, "[STOP]" and "[UNK]"
    // removed. Negative ids have no text.
    std::string decode(std::vector<int64_t> const& ids) const;

    platform::tokenizers::Tokenizer const& tokenizer() const { return *m_tokenizer; }

private:
    explicit ChatterboxEnglishTokenizer(std::shared_ptr<platform::tokenizers::Tokenizer const> t)
        : m_tokenizer(std::move(t)) {}
    std::shared_ptr<platform::tokenizers::Tokenizer const> m_tokenizer;
};

// The speech between the first start marker (6561) and the first end marker (6562).
std::vector<int64_t> chatterbox_dropInvalidSpeechTokens(std::vector<int64_t> const& tokens);
// The tokens that are speech codes (0 <= t < 6561), in order.
std::vector<int64_t> chatterbox_filterSpeechTokens(std::vector<int64_t> const& tokens);

}  // namespace tarnik::chatterbox
