#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "src/models/catalogue.h"

namespace fendra::models {
namespace {

// A decimal floating-point literal: optional sign, digits with optional fraction and exponent
// (at least one digit), or the words inf, infinity and nan in any case.
Result<double> parse_float(std::string_view text) {
    if (text.empty()) return platform::fail("cannot parse float from empty string");
    size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    std::string word = ascii_lower(text.substr(i));
    if (word == "inf" || word == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    size_t digits = 0;
    auto is_digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
    while (is_digit(i)) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (is_digit(i)) ++i, ++digits;
    }
    if (digits == 0) return platform::fail("invalid float literal");
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!is_digit(i)) return platform::fail("invalid float literal");
        while (is_digit(i)) ++i;
    }
    if (i != text.size()) return platform::fail("invalid float literal");
    // The grammar above is a subset of what strtod accepts, so strtod reads exactly these bytes.
    std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

bool size_ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<double> deserialize_size_mb(nlohmann::ordered_json const& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return platform::fail("Invalid size value");
    auto const& given = value.get_ref<std::string const&>();
    std::string text = ascii_lower(trim_unicode(given));
    Result<double> parsed;
    if (text.size() >= 2 && size_ends_with(text, "gb")) {
        parsed = parse_float(trim_unicode(text.substr(0, text.size() - 2)));
        if (parsed) *parsed *= 1000;
    } else if (size_ends_with(text, "mb")) {
        parsed = parse_float(trim_unicode(text.substr(0, text.size() - 2)));
    } else {
        parsed = parse_float(text);
    }
    if (!parsed) return platform::fail("Invalid size '{}': {}", given, parsed.error());
    return *parsed;
}

double legacy_size_mb(std::string_view raw) {
    std::string text = ascii_lower(trim_unicode(raw));
    if (text.size() >= 2 && size_ends_with(text, "gb")) {
        if (auto gb = parse_float(trim_unicode(text.substr(0, text.size() - 2)))) return *gb * 1000;
    }
    if (size_ends_with(text, "mb")) {
        if (auto mb = parse_float(trim_unicode(text.substr(0, text.size() - 2)))) return *mb;
    }
    auto whole = parse_float(text);
    return whole ? *whole : 0;
}

}  // namespace fendra::models
