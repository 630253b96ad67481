#pragma once

#include <string>
#include <utility>
#include <vector>

#include "morvel/normalizer/basic.h"
#include "morvel/normalizer/number.h"

namespace morvel::normalizer {

// English comparison form: the basic cleaning, no filler words, contractions and titles written
// out, optionally digits for number words, single spaces.
class EnglishTextNormalizer final : public TextNormalizer {
public:
    explicit EnglishTextNormalizer(NormalizerConfig config);
    std::string normalize(std::string_view text) const override;

    // The process-wide table of (pattern, replacement) rows, built once.
    static std::vector<std::pair<char const*, char const*>> const& CONTRACTIONS();

private:
    NormalizerConfig m_config;
    BasicTextNormalizer m_basic;
    std::vector<std::pair<Regex, std::string>> m_contraction_rules;
    NumberNormalizer m_number;
    Regex m_digit_comma_pattern;
    Regex m_period_pattern;
    Regex m_currency_pattern;
    Regex m_percent_pattern;
    Regex m_apostrophe_space_pattern;
    Regex m_whitespace_pattern;
};

}  // namespace morvel::normalizer
