#include "morvel/normalizer/unicode_props.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "platform/tokenizers/unicode.h"

namespace morvel::normalizer::props {

namespace uc = platform::tokenizers::unicode;

bool is_alphabetic(char32_t cp) {
    return u_hasBinaryProperty(UChar32(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
    int8_t const t = u_charType(UChar32(cp));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string to_upper(char32_t cp) {
    UChar src[2];
    int32_t n = 0;
    UBool error = false;
    U16_APPEND(src, n, 2, UChar32(cp), error);
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    int32_t const len = u_strToUpper(dst, 16, src, n, "", &status);
    std::string out;
    if (U_FAILURE(status) || error) {
        uc::append_utf8(out, cp);
        return out;
    }
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U16_NEXT(dst, i, len, c);
        uc::append_utf8(out, char32_t(c));
    }
    return out;
}

char32_t next(std::string_view s, size_t& i) {
    return uc::next_code_point(s, i);
}

std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t i = b;
        if (!uc::is_whitespace(uc::next_code_point(s, i))) break;
        b = i;
    }
    size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last character.
        size_t start = e - 1;
        while (start > b && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
        size_t i = start;
        if (!uc::is_whitespace(uc::next_code_point(s, i)) || i != e) break;
        e = start;
    }
    return s.substr(b, e - b);
}

}  // namespace morvel::normalizer::props
