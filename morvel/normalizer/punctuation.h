#pragma once

#include "morvel/normalizer/normalizer.h"
#include "morvel/normalizer/regex.h"

namespace morvel::normalizer {

// The display form of a window's text: no space before closing punctuation or after opening
// punctuation, a space between a sentence end and a capital glued to it, single spaces, and a
// capital at the start of the text and of each sentence.
class PunctuationTextNormalizer final : public TextNormalizer {
public:
    // Characters before which white space goes, and after which it goes. The ASCII quotation
    // mark, apostrophe and hyphen-minus are in neither: they open as often as they close, and
    // removing the space on both sides glued words together.
    static constexpr std::u32string_view NO_SPACE_BEFORE = U".\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";
    static constexpr std::u32string_view NO_SPACE_AFTER = U"\u201C\u00BF([{";

    explicit PunctuationTextNormalizer(NormalizerConfig config);
    std::string normalize(std::string_view text) const override;

private:
    NormalizerConfig m_config;
    Regex m_space_before_pattern;
    Regex m_space_after_pattern;
    Regex m_sentence_gap_pattern;
    Regex m_whitespace_pattern;
};

}  // namespace morvel::normalizer
