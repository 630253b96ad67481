#include "src/app/log_format.h"

#include <ctime>

#include <fmt/format.h>

namespace fendra_lib {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one UTF-8 scalar at `text[i]`: its value and length, or length 1 and no value for
// a byte that does not start a valid sequence.
struct Decoded {
    char32_t value;
    std::size_t length;
    bool valid;
};

Decoded decode(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return {0, 1, false};
    }
    if (i + length > text.size()) return {0, 1, false};
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return {0, 1, false};
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 1, false};
    return {value, length, true};
}

}  // namespace

std::string sanitize_and_truncate_log_message(std::string_view text, std::size_t limit) {
    std::string out;
    if (limit == 0) return out;
    out.reserve(std::min(limit, text.size()) + 64);
    std::size_t i = 0;
    while (i < text.size()) {
        if (out.size() >= limit) {
            out += fmt::format(" \xE2\x80\xA6 [truncated original_bytes={} shown_bytes={}]", text.size(), out.size());
            return out;
        }
        Decoded d = decode(text, i);
        if (!d.valid) {
            out += kReplacement;
        } else if (d.value == U'\t') {
            out += "\\t";
        } else if (d.value == U'\n') {
            out += "\\n";
        } else if (d.value == U'\r') {
            out += "\\r";
        } else if (d.value < 0x20 || (d.value >= 0x7F && d.value <= 0x9F)) {
            out += kReplacement;
        } else {
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::string format_log_line(platform::shell::LogRecord const& record, std::chrono::system_clock::time_point now) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
    return fmt::format("{}[{}][{}] {}", stamp, sanitize_and_truncate_log_message(record.target, kLogTargetLimit),
                       platform::shell::log_level_name(record.level),
                       sanitize_and_truncate_log_message(record.message, kLogMessageLimit));
}

std::string log_line_formatter(platform::shell::LogRecord const& record) {
    return format_log_line(record, std::chrono::system_clock::now());
}

}  // namespace fendra_lib
