#include "platform/shell/updater/version.h"

#include <charconv>

namespace platform::shell::updater {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

std::optional<uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    auto bad = [&] { return fail("'{}' is not a semantic version", text); };
    SemanticVersion v;
    std::string_view rest = text;
    if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto part : split(build, '.'))
            if (!is_identifier(part)) return bad();
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            if (!is_identifier(part) || (all_digits(part) && !number(part))) return bad();
            v.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return bad();
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return bad();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release ranks below its release.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        auto const& x = a.pre_release[i];
        auto const& y = b.pre_release[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (auto c = *number(x) <=> *number(y); c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    return a.pre_release.size() <=> b.pre_release.size();
}

Result<PublicationDate> parse_rfc3339(std::string_view text) {
    auto bad = [&] { return fail("'{}' is not an RFC 3339 date-time", text); };
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > text.size()) return std::nullopt;
        int value = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto at = [&](size_t i, std::string_view chars) { return i < text.size() && chars.find(text[i]) != std::string_view::npos; };
    PublicationDate d;
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
         second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !at(4, "-") || !at(7, "-") || !at(10, "Tt") ||
        !at(13, ":") || !at(16, ":"))
        return bad();
    d.year = *year;
    d.month = *month;
    d.day = *day;
    d.hour = *hour;
    d.minute = *minute;
    d.second = *second;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > kDays[d.month - 1] ||
        (d.month == 2 && d.day == 29 && !leap) || d.hour > 23 || d.minute > 59 || d.second > 60)
        return bad();
    size_t i = 19;
    if (at(i, ".")) {
        size_t start = ++i;
        uint64_t nanos = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (i - start < 9) nanos = nanos * 10 + static_cast<uint64_t>(text[i] - '0');
            ++i;
        }
        if (i == start) return bad();
        for (size_t n = i - start; n < 9; ++n) nanos *= 10;
        d.nanosecond = static_cast<uint32_t>(nanos);
    }
    if (at(i, "Zz")) {
        ++i;
    } else if (at(i, "+-")) {
        int sign = text[i] == '-' ? -1 : 1;
        auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || !at(i + 3, ":") || *oh > 23 || *om > 59) return bad();
        d.offset_seconds = sign * (*oh * 3600 + *om * 60);
        i += 6;
    } else {
        return bad();
    }
    if (i != text.size()) return bad();
    return d;
}

}  // namespace platform::shell::updater
