#pragma once

#include <map>
#include <string>

#include "morvel/normalizer/normalizer.h"
#include "morvel/normalizer/regex.h"

namespace morvel::normalizer {

// A comparison form for any language: lower case, no bracketed asides, no symbols or punctuation,
// optionally no diacritics, single spaces.
class BasicTextNormalizer final : public TextNormalizer {
public:
    explicit BasicTextNormalizer(NormalizerConfig config);
    std::string normalize(std::string_view text) const override;

    // Spans "<...>" / "[...]" (to the first closing mark), then "(...)" with at least one character.
    std::string remove_bracketed_content(std::string_view text) const;
    // NFKD, then per character: kept if in `keep`, a letter replacement, dropped if a combining
    // mark, a space if a symbol or punctuation, else itself.
    std::string remove_symbols_and_diacritics(std::string_view text, std::string_view keep) const;
    // The symbol and punctuation class of the normalisers (ASCII punctuation rows, U+2000-U+20CF,
    // U+2100-U+2BFF).
    static bool is_symbol_or_punctuation(char32_t cp);
    static bool is_combining_mark(char32_t cp);
    // Trimmed, every run of white space one space.
    std::string normalize_whitespace(std::string_view text) const;

private:
    NormalizerConfig m_config;
    Regex m_bracket_pattern;
    Regex m_parenthesis_pattern;
    Regex m_whitespace_pattern;
    std::map<char32_t, std::string> m_letter_replacements;
};

}  // namespace morvel::normalizer
