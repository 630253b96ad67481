#include "tarnik/bridge/json_decode.h"

#include <cmath>
#include <limits>

namespace tarnik::bridge {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the prefix says
// nothing to a reader of the reply.
std::string without_exception_prefix(std::string message) {
    if (message.starts_with("[json.exception.")) {
        auto end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

char const* type_name(Json const& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "an unsupported value";
    }
}

}  // namespace

platform::Result<Json> parse_json_text(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (Json::exception const& e) {
        return platform::fail("request is not valid JSON: {}", without_exception_prefix(e.what()));
    }
}

std::string child_path(std::string const& parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

std::string index_path(std::string const& parent, size_t index) {
    return fmt::format("{}[{}]", parent, index);
}

platform::Result<std::string> decode_json_value(Json const& value, std::string const& path,
                                                std::type_identity<std::string>) {
    if (!value.is_string()) return platform::fail("`{}` must be a string, not {}", path, type_name(value));
    return value.get<std::string>();
}

platform::Result<bool> decode_json_value(Json const& value, std::string const& path,
                                         std::type_identity<bool>) {
    if (!value.is_boolean()) return platform::fail("`{}` must be a boolean, not {}", path, type_name(value));
    return value.get<bool>();
}

platform::Result<int64_t> decode_json_value(Json const& value, std::string const& path,
                                            std::type_identity<int64_t>) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
        return platform::fail("`{}` does not fit a 64-bit integer", path);
    }
    if (value.is_number_float()) {
        // A number written with a fraction part still counts when it is a whole value (2.0).
        double d = value.get<double>();
        if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
        return platform::fail("`{}` must be a whole number, not {}", path, d);
    }
    return platform::fail("`{}` must be an integer, not {}", path, type_name(value));
}

platform::Result<double> decode_json_value(Json const& value, std::string const& path,
                                           std::type_identity<double>) {
    if (!value.is_number()) return platform::fail("`{}` must be a number, not {}", path, type_name(value));
    return value.get<double>();
}

platform::Result<float> decode_json_value(Json const& value, std::string const& path,
                                          std::type_identity<float>) {
    double d = TRY(decode_json_value(value, path, std::type_identity<double>{}));
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        return platform::fail("`{}` does not fit a 32-bit float: {}", path, d);
    return static_cast<float>(d);
}

platform::Result<Fields> Fields::of(Json const& value, std::string path) {
    if (!value.is_object()) {
        if (path.empty()) return platform::fail("request must be a JSON object, not {}", type_name(value));
        return platform::fail("`{}` must be an object, not {}", path, type_name(value));
    }
    return Fields(value, std::move(path));
}

Json const* Fields::find(std::string_view key) const {
    auto it = m_object->find(key);
    return it == m_object->end() ? nullptr : &*it;
}

}  // namespace tarnik::bridge
