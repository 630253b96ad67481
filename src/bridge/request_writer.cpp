#include "src/bridge/request_writer.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace fendra::tarnik_bridge {

void RequestWriter::key(std::string_view name) {
    if (!m_first) m_text += ',';
    m_first = false;
    quoted(name);
    m_text += ':';
}

void RequestWriter::quoted(std::string_view value) {
    try {
        m_text += nlohmann::json(std::string(value)).dump();
    } catch (nlohmann::json::exception const& e) {
        std::string message = e.what();
        if (auto end = message.find("] "); message.starts_with("[json.exception.") && end != std::string::npos)
            message.erase(0, end + 2);
        if (!m_error) m_error = message;
        m_text += "null";
    }
}

void RequestWriter::string(std::string_view name, std::string_view value) {
    key(name);
    quoted(value);
}

void RequestWriter::string(std::string_view name, std::optional<std::string> const& value) {
    key(name);
    if (value) quoted(*value);
    else raw("null");
}

void RequestWriter::boolean(std::string_view name, bool value) {
    key(name);
    raw(value ? "true" : "false");
}

void RequestWriter::boolean(std::string_view name, std::optional<bool> value) {
    if (value) return boolean(name, *value);
    key(name);
    raw("null");
}

void RequestWriter::int32(std::string_view name, std::optional<int32_t> value) {
    key(name);
    if (value) raw(fmt::format("{}", *value));
    else raw("null");
}

// fmt's default form of a float or double is the shortest text that reads back to the same
// value at that width ("0.1" for 0.1f, not 0.10000000149011612).
void RequestWriter::float32(std::string_view name, std::optional<float> value) {
    key(name);
    if (value && std::isfinite(*value)) raw(fmt::format("{}", *value));
    else raw("null");
}

void RequestWriter::float64(std::string_view name, std::optional<double> value) {
    key(name);
    if (value && std::isfinite(*value)) raw(fmt::format("{}", *value));
    else raw("null");
}

void RequestWriter::string_list(std::string_view name, std::vector<std::string> const& values) {
    key(name);
    raw("[");
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) raw(",");
        quoted(values[i]);
    }
    raw("]");
}

platform::Result<std::string> RequestWriter::finish() {
    if (m_error) return std::unexpected(*m_error);
    return m_text + "}";
}

}  // namespace fendra::tarnik_bridge
