#include "morvel/normalizer/number.h"

#include <fmt/format.h>

#include "morvel/normalizer/unicode_props.h"
#include "platform/tokenizers/unicode.h"

namespace morvel::normalizer {

NumberNormalizer::NumberNormalizer()
    : m_zeros{{"o", 0}, {"oh", 0}, {"zero", 0}},
      m_ones{{"one", 1},       {"two", 2},       {"three", 3},     {"four", 4},      {"five", 5},
             {"six", 6},       {"seven", 7},     {"eight", 8},     {"nine", 9},      {"ten", 10},
             {"eleven", 11},   {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15},
             {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}},
      m_tens{{"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
             {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90}},
      m_multipliers{{"hundred", 100},
                    {"thousand", 1000},
                    {"million", 1000000},
                    {"billion", 1000000000},
                    {"trillion", 1000000000000}},
      m_tens_ordinal{{"twentieth", {20, "th"}}, {"thirtieth", {30, "th"}},  {"fortieth", {40, "th"}},
                     {"fiftieth", {50, "th"}},  {"sixtieth", {60, "th"}},   {"seventieth", {70, "th"}},
                     {"eightieth", {80, "th"}}, {"ninetieth", {90, "th"}}},
      m_multipliers_ordinal{{"hundredth", {100, "th"}},
                            {"thousandth", {1000, "th"}},
                            {"millionth", {1000000, "th"}},
                            {"billionth", {1000000000, "th"}},
                            {"trillionth", {1000000000000, "th"}}} {
    char const* ordinals[] = {"zeroth",     "first",      "second",    "third",      "fourth",
                              "fifth",      "sixth",      "seventh",   "eighth",     "ninth",
                              "tenth",      "eleventh",   "twelfth",   "thirteenth", "fourteenth",
                              "fifteenth",  "sixteenth",  "seventeenth", "eighteenth", "nineteenth"};
    for (uint64_t v = 0; v < 20; ++v)
        m_ones_ordinal[ordinals[v]] = {v, v == 1 ? "st" : v == 2 ? "nd" : v == 3 ? "rd" : "th"};
    char const* plurals[] = {"ones", "twos",  "threes", "fours", "fives",   "sixes",
                             "sevens", "eights", "nines", "tens", "elevens", "twelves"};
    for (uint64_t v = 0; v < 12; ++v) m_ones_plural[plurals[v]] = {v + 1, "s"};
}

std::string NumberNormalizer::normalize(std::string_view text) const {
    std::call_once(m_pattern_once, [this] { m_and_a_half = Regex::compile("\\band\\s+a\\s+half\\b"); });
    std::string const s = m_and_a_half->replace_all(text, " point five");
    std::string out;
    auto emit = [&](std::string_view word) {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        for (auto const* table : {&m_ones, &m_tens, &m_multipliers})
            if (auto it = table->find(word); it != table->end()) {
                out += std::to_string(it->second);
                return;
            }
        for (auto const* table : {&m_ones_ordinal, &m_tens_ordinal, &m_multipliers_ordinal})
            if (auto it = table->find(word); it != table->end()) {
                out += fmt::format("{}{}", it->second.value, it->second.suffix);
                return;
            }
        if (m_zeros.contains(word)) {
            out += '0';
            return;
        }
        out += word;
    };
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
        size_t const at = i;
        char32_t const c = props::next(s, i);
        if (platform::tokenizers::unicode::is_whitespace(c)) {
            emit(std::string_view(s).substr(start, at - start));
            start = i;
        }
    }
    emit(std::string_view(s).substr(start));
    return out;
}

}  // namespace morvel::normalizer
