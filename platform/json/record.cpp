#include "platform/json/record.h"

#include <charconv>
#include <cmath>

namespace platform::json {

namespace {

// Floats in messages keep a decimal point so that 48000.0 does not read as an integer.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string describe(Json const& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
        return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
    }
    return "value";
}

std::unexpected<std::string> invalid_type(Node const& node, std::string_view expected) {
    return node.fail(fmt::format("invalid type: {}, expected {}", describe(node.json()), expected));
}

std::unexpected<std::string> invalid_value(Node const& node, std::string_view expected) {
    return node.fail(fmt::format("invalid value: {}, expected {}", describe(node.json()), expected));
}

std::unexpected<std::string> invalid_length(Node const& node, std::size_t length, std::string_view expected) {
    return node.fail_at_end(fmt::format("invalid length {}, expected {}", length, expected));
}

std::unexpected<std::string> missing_field(Node const& object, std::string_view key) {
    return object.fail_at_end(fmt::format("missing field `{}`", key));
}

std::unexpected<std::string> unknown_variant(Node const& node, std::string_view given,
                                             std::span<std::string_view const> names) {
    std::string expected;
    if (names.empty()) {
        expected = "there are no variants";
    } else if (names.size() == 1) {
        expected = fmt::format("expected `{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
    } else {
        expected = "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return node.fail(fmt::format("unknown variant `{}`, {}", given, expected));
}

Json Codec<float>::write(float v) {
    if (!std::isfinite(v)) return nullptr;
    // The shortest text that reads back to the same float, taken as the double it spells.
    std::string text = fmt::format("{}", v);
    double wide = v;
    std::from_chars(text.data(), text.data() + text.size(), wide);
    return wide;
}

}  // namespace platform::json
