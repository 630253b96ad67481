#pragma once

#include <string_view>

namespace fendra {

// `text` without leading and trailing white space (space, tab, line feed, carriage return,
// vertical tab, form feed).
inline std::string_view trim_blank(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace fendra
