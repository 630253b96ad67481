#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

// The character vocabulary of an F5-TTS checkpoint: vocab.txt, one token a line, its line number
// the token's id. Text is spelled one Unicode character at a time; a character the vocabulary
// lacks takes id 0 (the first line, a space in the published vocabularies).
namespace tarnik::f5tts {

// The Unicode characters of UTF-8 text (an invalid byte counts as one character of its own).
std::vector<std::string> utf8_characters(std::string_view text);

class Vocab {
public:
    static platform::Result<Vocab> load(std::filesystem::path const& file);
    int64_t size() const { return int64_t(m_tokens.size()); }
    // The ids of each character of `text`.
    std::vector<int32_t> encode(std::string_view text) const;

private:
    std::vector<std::string> m_tokens;
    std::map<std::string, int32_t, std::less<>> m_ids;
};

}  // namespace tarnik::f5tts
