#include "morvel/normalizer/punctuation.h"

#include "morvel/normalizer/basic.h"
#include "morvel/normalizer/unicode_props.h"
#include "platform/tokenizers/unicode.h"

namespace morvel::normalizer {

namespace uc = platform::tokenizers::unicode;

namespace {

// The characters as the body of a character class, each escaped.
std::string class_body(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) {
        if (c == U'\\' || c == U']' || c == U'[' || c == U'^' || c == U'-') out += '\\';
        uc::append_utf8(out, c);
    }
    return out;
}

bool is_sentence_end(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_ascii_punctuation(char32_t c) {
    return c < 0x80 && BasicTextNormalizer::is_symbol_or_punctuation(c);
}

}  // namespace

PunctuationTextNormalizer::PunctuationTextNormalizer(NormalizerConfig config)
    : m_config(std::move(config)),
      m_space_before_pattern(Regex::compile("\\s+([" + class_body(NO_SPACE_BEFORE) + "])")),
      m_space_after_pattern(Regex::compile("([" + class_body(NO_SPACE_AFTER) + "])\\s+")),
      // Only a capital starts a sentence glued to its end; "example.com" or "e.g." stay whole.
      m_sentence_gap_pattern(Regex::compile("([\\.!\\?\uFF01\uFF1F])([A-Z])")),
      m_whitespace_pattern(Regex::compile("\\s+")) {}

std::string PunctuationTextNormalizer::normalize(std::string_view text) const {
    if (text.empty()) return {};
    std::string s = m_space_before_pattern.replace_all(text, "$1");
    s = m_space_after_pattern.replace_all(s, "$1");
    s = m_sentence_gap_pattern.replace_all(s, "$1 $2");
    s = m_whitespace_pattern.replace_all(props::trim(s), " ");

    std::string out;
    bool capitalise = true;
    for (size_t i = 0; i < s.size();) {
        char32_t const c = props::next(s, i);
        if (capitalise) {
            if (props::is_alphabetic(c)) {
                out += props::to_upper(c);
                capitalise = false;
                continue;
            }
            uc::append_utf8(out, c);
            capitalise = NO_SPACE_AFTER.find(c) != std::u32string_view::npos || uc::is_whitespace(c) ||
                         is_ascii_punctuation(c) || c == U'\u201C' || c == U'\u201D';
            continue;
        }
        uc::append_utf8(out, c);
        if (is_sentence_end(c)) {
            // A letter glued to the mark is not a new sentence (a lower-case one; a capital got
            // its space above).
            size_t j = i;
            capitalise = !(j < s.size() && props::is_alphabetic(props::next(s, j)));
        }
    }
    return out;
}

}  // namespace morvel::normalizer
