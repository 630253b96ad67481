#include "src/effects/numeric.h"

#include <cstddef>

namespace fendra::effects {
namespace {

// Length of the Unicode White_Space character that starts at s[i], or 0.
size_t white_space_prefix(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return is_ascii_space(static_cast<char>(c)) ? 1 : 0;
    if (c == 0xC2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
    if (i + 2 >= s.size()) return 0;
    unsigned c1 = byte(i + 1), c2 = byte(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                              // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
        return 3;                                                                      // U+2000..
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                              // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                              // U+3000
    return 0;
}

// Length of the Unicode White_Space character that ends just before s[end], or 0.
size_t white_space_suffix(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        if (white_space_prefix(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n = white_space_prefix(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t n = white_space_suffix(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace fendra::effects
