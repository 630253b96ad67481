#include "platform/base/text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace platform {

namespace {

// The code point of a well-formed UTF-8 sequence of `length` bytes at `at`, or U+FFFD.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(at);
    std::size_t want = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (want == 0 || want != length || at + length > text.size()) return 0xFFFD;
    char32_t cp = want == 1 ? lead : want == 2 ? (lead & 0x1F) : want == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < want; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (byte(at + k) & 0x3F);
    }
    return cp;
}

std::size_t lead_length(unsigned char lead) {
    return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
}

}  // namespace

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = lead_length(static_cast<unsigned char>(text[begin]));
        if (begin + length > text.size() || !is_white_space(decode(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Back to the start of the last sequence (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode(text, start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace platform

namespace platform {

std::string format_double_with_point(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc{} ? end : buf);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace platform
