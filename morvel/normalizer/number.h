#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "morvel/normalizer/regex.h"

namespace morvel::normalizer {

// Number words to digits, one word at a time (neighbours are not combined).
// Thread: the pattern is compiled once on first use (call_once); otherwise immutable.
class NumberNormalizer {
public:
    NumberNormalizer();
    std::string normalize(std::string_view text) const;

private:
    struct Ordinal {
        uint64_t value;
        char const* suffix;
    };
    std::map<std::string, uint64_t, std::less<>> m_zeros, m_ones, m_tens, m_multipliers;
    std::map<std::string, Ordinal, std::less<>> m_ones_ordinal, m_tens_ordinal, m_multipliers_ordinal;
    std::map<std::string, Ordinal, std::less<>> m_ones_plural;  // built, consulted by no step
    mutable std::once_flag m_pattern_once;
    mutable std::optional<Regex> m_and_a_half;
};

}  // namespace morvel::normalizer
