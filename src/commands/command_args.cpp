#include "src/commands/command_args.h"

namespace fendra::commands {

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

Result<std::string> CommandContext::calling_window() const {
    if (!m_webview_is_window) return platform::fail("the calling webview is not the webview of a window");
    return m_window_label;
}

Result<Json const*> CommandArgs::lookup(std::string_view key, bool optional) const {
    if (m_payload.is_bytes) {
        return std::unexpected(invalid_args_message(
            key, m_command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    }
    Json const& object = m_payload.json;
    if (object.is_object()) {
        auto it = object.find(std::string(key));
        if (it != object.end()) return &*it;
    }
    if (optional) return static_cast<Json const*>(nullptr);
    return std::unexpected(
        invalid_args_message(key, m_command, fmt::format("command {} missing required key {}", m_command, key)));
}

namespace {

Result<std::string> read_enumeration(Json const& value, std::string_view type_name,
                                     std::span<std::string_view const> names) {
    platform::json::Node node(value);
    if (!value.is_string()) return platform::json::invalid_type(node, fmt::format("enum {}", type_name));
    auto const& text = value.get_ref<std::string const&>();
    for (auto name : names)
        if (name == text) return text;
    return platform::json::unknown_variant(node, text, names);
}

Result<void> read_record_array(Json const& value, std::string_view type_name) {
    if (!value.is_array()) return platform::json::invalid_type(platform::json::Node(value), "a sequence");
    for (auto const& element : value) TRY_VOID(check_record_shape(element, type_name));
    return {};
}

}  // namespace

Result<void> check_record_shape(Json const& value, std::string_view type_name) {
    if (value.is_object() || value.is_array()) return {};
    return platform::json::invalid_type(platform::json::Node(value), fmt::format("struct {}", type_name));
}

Result<std::string> CommandArgs::enumeration(std::string_view key, std::string_view type_name,
                                             std::span<std::string_view const> names) const {
    return required_with<std::string>(key, [&](Json const& v) { return read_enumeration(v, type_name, names); });
}

Result<std::optional<std::string>> CommandArgs::optional_enumeration(std::string_view key, std::string_view type_name,
                                                                     std::span<std::string_view const> names) const {
    return optional_with<std::string>(key, [&](Json const& v) { return read_enumeration(v, type_name, names); });
}

Result<Json> CommandArgs::record(std::string_view key, std::string_view type_name) const {
    return required_with<Json>(key, [&](Json const& v) -> Result<Json> {
        TRY_VOID(check_record_shape(v, type_name));
        return v;
    });
}

Result<std::optional<Json>> CommandArgs::optional_record(std::string_view key, std::string_view type_name) const {
    return optional_with<Json>(key, [&](Json const& v) -> Result<Json> {
        TRY_VOID(check_record_shape(v, type_name));
        return v;
    });
}

Result<Json> CommandArgs::record_array(std::string_view key, std::string_view type_name) const {
    return required_with<Json>(key, [&](Json const& v) -> Result<Json> {
        TRY_VOID(read_record_array(v, type_name));
        return v;
    });
}

Result<std::optional<Json>> CommandArgs::optional_record_array(std::string_view key, std::string_view type_name) const {
    return optional_with<Json>(key, [&](Json const& v) -> Result<Json> {
        TRY_VOID(read_record_array(v, type_name));
        return v;
    });
}

}  // namespace fendra::commands
