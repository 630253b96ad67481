#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` without the white space at either end: the code points of the Unicode White_Space
// property (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). A byte that does not start a valid UTF-8 sequence is not white
// space. The view points into `text`.
std::string_view trim(std::string_view text);

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// The shortest decimal text that reads back to `value`, always with a fraction digit or an
// exponent: 44100 as "44100.0", 0.1 as "0.1", 1e300 as "1e+300"; "inf", "-inf" and "nan" as such.
std::string format_double_with_point(double value);

}  // namespace platform
