#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/shell/app.h"

namespace fendra::commands {

using Json = nlohmann::ordered_json;
using platform::Result;

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail);

// What a handler may take besides its arguments: the application handle, shared state by type
// and the calling window.
//
// Thread: a sync command's context lives on the main thread for the call; an async command's
// context moves into its task. The App outlives both.
class CommandContext {
public:
    CommandContext(platform::shell::App& app, std::string command, std::string window_label, bool webview_is_window)
        : m_app(&app),
          m_command(std::move(command)),
          m_window_label(std::move(window_label)),
          m_webview_is_window(webview_is_window) {}

    platform::shell::App& app() const { return *m_app; }
    std::string const& command() const { return m_command; }

    // Shared application state of one type; the shell's message when it is not registered.
    template <class T>
    Result<std::shared_ptr<T>> state() const {
        return m_app->state<T>();
    }
    // The label of the window whose web view sent the call; refused for a child web view that is
    // not a window's own.
    Result<std::string> calling_window() const;

private:
    platform::shell::App* m_app;
    std::string m_command;
    std::string m_window_label;
    bool m_webview_is_window;
};

// The arguments of one invocation, converted strictly by key. Every failure is the complete
// argument error of the command ("invalid args `key` for command `name`: detail"), so a binding
// reads its values in order with TRY and stops at the first failure.
//
// Conversion: integers must be written as non-negative integers within the width (no fraction,
// no exponent); numbers accept any JSON number; nothing converts from another JSON type. An
// optional value may be missing or null. Keys nobody reads are ignored.
class CommandArgs {
public:
    CommandArgs(std::string command, platform::shell::Payload payload)
        : m_command(std::move(command)), m_payload(std::move(payload)) {}

    std::string const& command() const { return m_command; }
    platform::shell::Payload const& payload() const { return m_payload; }

    Result<std::string> string(std::string_view key) const { return required<std::string>(key); }
    Result<std::optional<std::string>> optional_string(std::string_view key) const { return optional<std::string>(key); }
    Result<std::uint64_t> u64(std::string_view key) const { return required<std::uint64_t>(key); }
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const { return optional<std::uint64_t>(key); }
    Result<std::uint32_t> u32(std::string_view key) const { return required<std::uint32_t>(key); }
    Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const { return optional<std::uint32_t>(key); }
    Result<std::uint16_t> u16(std::string_view key) const { return required<std::uint16_t>(key); }
    Result<std::optional<std::uint16_t>> optional_u16(std::string_view key) const { return optional<std::uint16_t>(key); }
    Result<double> f64(std::string_view key) const { return required<double>(key); }
    Result<std::optional<double>> optional_f64(std::string_view key) const { return optional<double>(key); }
    Result<float> f32(std::string_view key) const { return required<float>(key); }
    Result<std::optional<float>> optional_f32(std::string_view key) const { return optional<float>(key); }
    Result<bool> boolean(std::string_view key) const { return required<bool>(key); }
    Result<std::optional<bool>> optional_boolean(std::string_view key) const { return optional<bool>(key); }
    Result<std::vector<std::string>> string_array(std::string_view key) const {
        return required<std::vector<std::string>>(key);
    }
    Result<std::optional<std::vector<std::string>>> optional_string_array(std::string_view key) const {
        return optional<std::vector<std::string>>(key);
    }
    Result<std::map<std::string, std::string>> object_of_strings(std::string_view key) const {
        return required<std::map<std::string, std::string>>(key);
    }
    Result<std::optional<std::map<std::string, std::string>>> optional_object_of_strings(std::string_view key) const {
        return optional<std::map<std::string, std::string>>(key);
    }
    // `appSessionId`, which most commands accept and none uses.
    Result<std::optional<std::string>> app_session_id() const { return optional_string("appSessionId"); }

    // A value of any type that platform::json reads (records with json_schema, enumerations with
    // json_enum, vectors of them).
    template <class T>
    Result<T> required(std::string_view key) const {
        Json const* node = TRY(lookup(key, false));
        auto value = platform::json::read_value<T>(*node);
        if (!value) return std::unexpected(invalid_args_message(key, m_command, value.error()));
        return std::move(*value);
    }
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        Json const* node = TRY(lookup(key, true));
        if (!node || node->is_null()) return std::optional<T>();
        auto value = platform::json::read_value<T>(*node);
        if (!value) return std::unexpected(invalid_args_message(key, m_command, value.error()));
        return std::optional<T>(std::move(*value));
    }
    // A value read by a reader of its own (records that are not declared with json_schema); the
    // reader's message is the detail.
    template <class T, class Reader>
    Result<T> required_with(std::string_view key, Reader&& reader) const {
        Json const* node = TRY(lookup(key, false));
        Result<T> value = reader(*node);
        if (!value) return std::unexpected(invalid_args_message(key, m_command, value.error()));
        return std::move(*value);
    }
    template <class T, class Reader>
    Result<std::optional<T>> optional_with(std::string_view key, Reader&& reader) const {
        Json const* node = TRY(lookup(key, true));
        if (!node || node->is_null()) return std::optional<T>();
        Result<T> value = reader(*node);
        if (!value) return std::unexpected(invalid_args_message(key, m_command, value.error()));
        return std::optional<T>(std::move(*value));
    }
    // One of the given names, exactly.
    Result<std::string> enumeration(std::string_view key, std::string_view type_name,
                                    std::span<std::string_view const> names) const;
    Result<std::optional<std::string>> optional_enumeration(std::string_view key, std::string_view type_name,
                                                            std::span<std::string_view const> names) const;
    // A record passed on whole: a JSON object (or the array of its field values); the handler
    // reads it.
    Result<Json> record(std::string_view key, std::string_view type_name) const;
    Result<std::optional<Json>> optional_record(std::string_view key, std::string_view type_name) const;
    // An array whose elements are records passed on whole.
    Result<Json> record_array(std::string_view key, std::string_view type_name) const;
    Result<std::optional<Json>> optional_record_array(std::string_view key, std::string_view type_name) const;

private:
    // The payload value of `key`: an error for a bytes payload or a missing required key;
    // nullptr for a missing optional one.
    Result<Json const*> lookup(std::string_view key, bool optional) const;

    std::string m_command;
    platform::shell::Payload m_payload;
};

// The detail text of a record value that is neither an object nor an array.
Result<void> check_record_shape(Json const& value, std::string_view type_name);

}  // namespace fendra::commands
