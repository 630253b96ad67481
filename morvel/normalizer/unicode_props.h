#pragma once

#include <string>
#include <string_view>

// The Unicode properties the normalisers read, from ICU.
namespace morvel::normalizer::props {

bool is_alphabetic(char32_t cp);
// General category Nd, Nl or No.
bool is_numeric(char32_t cp);
// The full upper-case mapping of one character (may be several).
std::string to_upper(char32_t cp);
// Decodes s[i] (U+FFFD for a bad sequence) and advances i.
char32_t next(std::string_view s, size_t& i);
// Text without leading and trailing White_Space.
std::string_view trim(std::string_view s);

}  // namespace morvel::normalizer::props
