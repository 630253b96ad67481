#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

// Strict reading of the runtime's replies: the text must be exactly one JSON value (whitespace
// may follow), a key given twice in any object is an error, keys a record does not name are
// ignored, a missing required field or a value of the wrong type is an error naming its path.
namespace fendra::tarnik_bridge {

using platform::Result;
using Json = nlohmann::json;

// Parses `text` as one JSON value, refusing duplicate keys.
Result<Json> parse_strict_json(std::string_view text);

// One JSON object read as a record. `path` names it in messages ("data.results[0]").
class RecordReader {
public:
    static Result<RecordReader> of(Json const& value, std::string path);

    // The member, or null when it is absent or JSON null.
    Json const* find(std::string_view key) const;
    std::string member_path(std::string_view key) const;
    std::string const& path() const { return m_path; }

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<uint64_t> unsigned_integer(std::string_view key) const;
    Result<std::optional<double>> optional_number(std::string_view key) const;
    Result<float> float32(std::string_view key) const;
    Result<std::vector<std::string>> string_list(std::string_view key) const;

    // A required list whose items are read by `read_item(item, item_path)`.
    template <class Fn>
    auto list(std::string_view key, Fn&& read_item) const
        -> Result<std::vector<typename std::invoke_result_t<Fn, Json const&, std::string>::value_type>> {
        Json const* value = TRY(required(key));
        return read_list(*value, member_path(key), read_item);
    }
    // The same for an optional list (absent or null gives none).
    template <class Fn>
    auto optional_list(std::string_view key, Fn&& read_item) const -> Result<
        std::optional<std::vector<typename std::invoke_result_t<Fn, Json const&, std::string>::value_type>>> {
        using Item = typename std::invoke_result_t<Fn, Json const&, std::string>::value_type;
        Json const* value = find(key);
        if (value == nullptr) return std::optional<std::vector<Item>>{};
        return std::optional<std::vector<Item>>(TRY(read_list(*value, member_path(key), read_item)));
    }

    template <class Fn>
    static auto read_list(Json const& value, std::string const& path, Fn&& read_item)
        -> Result<std::vector<typename std::invoke_result_t<Fn, Json const&, std::string>::value_type>> {
        using Item = typename std::invoke_result_t<Fn, Json const&, std::string>::value_type;
        if (!value.is_array()) return type_error("an array", value, path);
        std::vector<Item> items;
        items.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i)
            items.push_back(TRY(read_item(value[i], fmt::format("{}[{}]", path, i))));
        return items;
    }

    // "invalid type: expected {expected} at `{path}`, found {kind of value}".
    static std::unexpected<std::string> type_error(std::string_view expected, Json const& value,
                                                   std::string const& path);

private:
    RecordReader(Json const& object, std::string path) : m_object(&object), m_path(std::move(path)) {}
    Result<Json const*> required(std::string_view key) const;

    Json const* m_object;
    std::string m_path;
};

// The first `count` Unicode characters of `text` (bytes that are not UTF-8 become U+FFFD).
std::string utf8_prefix(std::string_view text, size_t count);

}  // namespace fendra::tarnik_bridge
