#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

// Decoding of request records from JSON by the runtime's rules: keys match exactly, keys a
// record does not know are ignored, a missing or null optional key is "no value", a missing
// required key or a value of the wrong type is an error naming the key's path.
namespace tarnik::bridge {

using Json = nlohmann::json;

// Parses text that must be exactly one JSON value (only whitespace may follow it).
platform::Result<Json> parse_json_text(std::string_view text);

// Where a value sits in the request, for messages: "inputs[2]", "segments[0].start".
std::string child_path(std::string const& parent, std::string_view key);
std::string index_path(std::string const& parent, size_t index);

platform::Result<std::string> decode_json_value(Json const& value, std::string const& path,
                                                std::type_identity<std::string>);
platform::Result<bool> decode_json_value(Json const& value, std::string const& path,
                                         std::type_identity<bool>);
platform::Result<int64_t> decode_json_value(Json const& value, std::string const& path,
                                            std::type_identity<int64_t>);
platform::Result<double> decode_json_value(Json const& value, std::string const& path,
                                           std::type_identity<double>);
platform::Result<float> decode_json_value(Json const& value, std::string const& path,
                                          std::type_identity<float>);

// Records decode through their own static `decode(Json const&, std::string const& path)`.
template <class T>
    requires requires(Json const& j, std::string const& p) { T::decode(j, p); }
platform::Result<T> decode_json_value(Json const& value, std::string const& path, std::type_identity<T>) {
    return T::decode(value, path);
}

template <class T>
platform::Result<std::vector<T>> decode_json_value(Json const& value, std::string const& path,
                                                   std::type_identity<std::vector<T>>) {
    if (!value.is_array()) return platform::fail("`{}` must be an array", path);
    std::vector<T> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i)
        out.push_back(TRY(decode_json_value(value[i], index_path(path, i), std::type_identity<T>{})));
    return out;
}

// One JSON object being read as a record.
class Fields {
public:
    // Fails unless `value` is an object.
    static platform::Result<Fields> of(Json const& value, std::string path);

    template <class T>
    platform::Result<T> required(std::string_view key) const {
        Json const* value = find(key);
        if (value == nullptr || value->is_null())
            return platform::fail("missing required key `{}`", child_path(m_path, key));
        return decode_json_value(*value, child_path(m_path, key), std::type_identity<T>{});
    }

    template <class T>
    platform::Result<std::optional<T>> optional(std::string_view key) const {
        Json const* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<T>{};
        return std::optional<T>(
            TRY(decode_json_value(*value, child_path(m_path, key), std::type_identity<T>{})));
    }

private:
    Fields(Json const& object, std::string path) : m_object(&object), m_path(std::move(path)) {}
    Json const* find(std::string_view key) const;

    Json const* m_object;
    std::string m_path;
};

}  // namespace tarnik::bridge
