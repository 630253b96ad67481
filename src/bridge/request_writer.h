#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace fendra::tarnik_bridge {

// Writes one compact JSON object with its keys in the order they are added, each once. Absent
// values and floats that are not finite are written as null; floats take the shortest decimal
// form that reads back to the same value at their own width.
class RequestWriter {
public:
    void string(std::string_view key, std::string_view value);
    void string(std::string_view key, std::string const& value) { string(key, std::string_view(value)); }
    void string(std::string_view key, char const* value) { string(key, std::string_view(value)); }
    void string(std::string_view key, std::optional<std::string> const& value);
    void boolean(std::string_view key, bool value);
    void boolean(std::string_view key, std::optional<bool> value);
    void int32(std::string_view key, std::optional<int32_t> value);
    void float32(std::string_view key, std::optional<float> value);
    void float64(std::string_view key, std::optional<double> value);
    void string_list(std::string_view key, std::vector<std::string> const& values);

    // The object's text, or the first writing error (a string that is not UTF-8).
    platform::Result<std::string> finish();

private:
    void key(std::string_view name);
    void raw(std::string_view text) { m_text += text; }
    void quoted(std::string_view value);

    std::string m_text = "{";
    bool m_first = true;
    std::optional<std::string> m_error;
};

}  // namespace fendra::tarnik_bridge
