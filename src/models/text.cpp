#include <cstdint>
#include <string>
#include <string_view>

#include "src/models/catalogue.h"

namespace fendra::models {
namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point starting at `pos`; returns its length, or 0 for a malformed sequence.
size_t decode_at(std::string_view s, size_t pos, uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[pos]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos + len > s.size()) return 0;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t i = 1; i < len; ++i) {
        auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c >> 6) != 0x2) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        uint32_t cp = 0;
        size_t len = decode_at(text, begin, cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) >> 6) == 0x2) --start;
        uint32_t cp = 0;
        size_t len = decode_at(text, start, cp);
        if (len == 0 || start + len != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace fendra::models
