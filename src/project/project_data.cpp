#include "src/project/project_data.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/fs.h"

namespace fendra {

namespace {

using platform::Result;
using platform::json::Node;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Seconds to whole milliseconds: halves away from zero, saturating at the 64-bit limits.
std::int64_t seconds_to_ms(double seconds) {
    if (std::isnan(seconds)) return 0;
    double ms = std::round(seconds * 1000.0);
    if (ms >= 9223372036854775807.0) return kMax;
    if (ms <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(ms);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "+12", "-5", "1500": a sign and digits only, within 64 bits.
std::optional<std::int64_t> integer_text(std::string_view s) {
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (!is_digit(s[k])) return std::nullopt;
    bool negative = s[0] == '-';
    std::uint64_t magnitude = 0;
    for (std::size_t k = i; k < s.size(); ++k) {
        std::uint64_t digit = static_cast<std::uint64_t>(s[k] - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(kMax) + 1) return std::nullopt;
        return magnitude == static_cast<std::uint64_t>(kMax) + 1 ? kMin : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Decimal floating-point text (sign, digits with at most one point, optional exponent) or the
// words for infinity and not-a-number in any letter case.
std::optional<double> float_text(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0;
    std::size_t digits = 0;
    bool point = false;
    for (; i < body.size(); ++i) {
        if (is_digit(body[i])) ++digits;
        else if (body[i] == '.' && !point) point = true;
        else break;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        for (; i < body.size() && is_digit(body[i]); ++i) ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // strtod in the C locale: the text is already validated, and overflow gives infinity.
    static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string copy(s);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The whole file as text, or the system's reason. Only a regular file of a document's size is
// read: a FIFO or a device in its place fails at once.
Result<std::string> read_text_file(std::filesystem::path const& path) {
    auto out = TRY(platform::fs::read_regular_file(path, {.max_bytes = platform::fs::kMaxDocumentBytes}));
    if (!valid_utf8(out)) return platform::fail("stream did not contain valid UTF-8");
    return out;
}

}  // namespace

Result<std::int64_t> de_duration_ms(Node const& value) {
    auto const& j = value.json();
    if (j.is_number_unsigned()) {
        // Beyond the signed range an integer count saturates, like the seconds forms do.
        auto v = j.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) return seconds_to_ms(j.get<double>());
    if (j.is_string()) {
        auto const& s = j.get_ref<std::string const&>();
        if (auto ms = integer_text(s)) return *ms;
        if (auto seconds = float_text(s)) return seconds_to_ms(*seconds);
        return value.fail("invalid string for duration");
    }
    return value.fail("unsupported type for duration field");
}

Result<ProjectData> parse_project_data(std::string_view text) {
    return platform::json::read_text<ProjectData>(text);
}

Result<std::string> serialize_project_data(ProjectData const& project) {
    return platform::json::write_text(project, platform::json::Style::Pretty);
}

Result<std::string> read_project_text(std::filesystem::path const& project_dir) {
    auto text = read_text_file(project_dir / "project.json");
    if (!text) return platform::fail("Failed to read project.json: {}", text.error());
    return text;
}

Result<ProjectData> read_project_data(std::filesystem::path const& project_dir) {
    auto text = TRY(read_project_text(project_dir));
    auto project = parse_project_data(text);
    if (!project) return platform::fail("Failed to parse project.json: {}", project.error());
    return project;
}

}  // namespace fendra
