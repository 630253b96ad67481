#include "morvel/normalizer/basic.h"

#include "morvel/normalizer/unicode_props.h"
#include "platform/tokenizers/unicode.h"

namespace morvel::normalizer {

namespace uc = platform::tokenizers::unicode;

BasicTextNormalizer::BasicTextNormalizer(NormalizerConfig config)
    : m_config(std::move(config)),
      m_bracket_pattern(Regex::compile("[<\\[][^>\\]]*[>\\]]")),
      m_parenthesis_pattern(Regex::compile("\\(([^)]+?)\\)")),
      m_whitespace_pattern(Regex::compile("\\s+")),
      m_letter_replacements{{U'\u0153', "oe"}, {U'\u0152', "OE"}, {U'\u00F8', "o"}, {U'\u00D8', "O"},
                            {U'\u00E6', "ae"}, {U'\u00C6', "AE"}, {U'\u00DF', "ss"}, {U'\u1E9E', "SS"},
                            {U'\u0111', "d"},  {U'\u0110', "D"},  {U'\u00F0', "d"},  {U'\u00D0', "D"},
                            {U'\u00FE', "th"}, {U'\u00DE', "th"}, {U'\u0142', "l"},  {U'\u0141', "L"}} {}

bool BasicTextNormalizer::is_symbol_or_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E) || (c >= 0x2000 && c <= 0x20CF) || (c >= 0x2100 && c <= 0x2BFF);
}

bool BasicTextNormalizer::is_combining_mark(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

std::string BasicTextNormalizer::remove_bracketed_content(std::string_view text) const {
    return m_parenthesis_pattern.replace_all(m_bracket_pattern.replace_all(text, ""), "");
}

std::string BasicTextNormalizer::remove_symbols_and_diacritics(std::string_view text, std::string_view keep) const {
    std::string const decomposed = uc::normalize(text, uc::NormalForm::nfkd);
    std::u32string kept;
    for (size_t i = 0; i < keep.size();) kept += props::next(keep, i);
    std::string out;
    for (size_t i = 0; i < decomposed.size();) {
        char32_t const c = props::next(decomposed, i);
        if (kept.find(c) != std::u32string::npos) uc::append_utf8(out, c);
        else if (auto it = m_letter_replacements.find(c); it != m_letter_replacements.end()) out += it->second;
        else if (is_combining_mark(c)) continue;
        else if (is_symbol_or_punctuation(c)) out += ' ';
        else uc::append_utf8(out, c);
    }
    return out;
}

std::string BasicTextNormalizer::normalize_whitespace(std::string_view text) const {
    return m_whitespace_pattern.replace_all(props::trim(text), " ");
}

std::string BasicTextNormalizer::normalize(std::string_view text) const {
    std::string s = remove_bracketed_content(uc::to_lower(text));
    if (m_config.remove_diacritics) {
        s = remove_symbols_and_diacritics(s, "");
    } else {
        std::string const composed = uc::normalize(s, uc::NormalForm::nfkc);
        s.clear();
        for (size_t i = 0; i < composed.size();) {
            char32_t const c = props::next(composed, i);
            if (is_symbol_or_punctuation(c)) s += ' ';
            else uc::append_utf8(s, c);
        }
    }
    return normalize_whitespace(s);
}

}  // namespace morvel::normalizer
