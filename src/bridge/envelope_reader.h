#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "src/bridge/tarnik_bridge.h"

namespace fendra::tarnik_bridge {

// The `error` member of a reply.
struct EnvelopeError {
    std::string message;
    std::optional<std::string> code;
};

// A reply as the core reads it: `ok` required; `data` and `error` read when present and not null;
// a known key given twice is an error; unknown keys are ignored.
template <class T>
struct Envelope {
    bool ok = false;
    std::optional<T> data;
    std::optional<EnvelopeError> error;
};

inline auto const& json_schema(EnvelopeError const*) {
    using platform::json::field;
    static auto const s = platform::json::record<EnvelopeError>("TarnikError", field("message", &EnvelopeError::message),
                                                               field("code", &EnvelopeError::code))
                              .without_array_form();
    return s;
}

template <class T>
auto const& json_schema(Envelope<T> const*) {
    using platform::json::field;
    static auto const s = platform::json::record<Envelope<T>>("TarnikEnvelope", field("ok", &Envelope<T>::ok),
                                                             field("data", &Envelope<T>::data),
                                                             field("error", &Envelope<T>::error))
                              .without_array_form();
    return s;
}

// "Failed to parse tarnik-bridge response for {}: {}. response_preview={}".
std::unexpected<std::string> envelope_parse_failure(std::string_view entry_name, std::string_view message,
                                                    std::string_view reply);

// The reply text of one call read as the job's result `T`, or the one error text its caller gets.
template <class T>
Result<T> read_envelope(std::string_view entry_name, std::string_view reply) {
    auto envelope = platform::json::read_text<Envelope<T>>(reply);
    if (!envelope) return envelope_parse_failure(entry_name, envelope.error(), reply);
    if (envelope->ok) {
        if (!envelope->data) return platform::fail("tarnik-bridge {} returned ok=true without data", entry_name);
        return std::move(*envelope->data);
    }
    if (!envelope->error)
        return platform::fail("tarnik-bridge {} failed (code=unknown): Unknown tarnik-bridge error", entry_name);
    return platform::fail("tarnik-bridge {} failed (code={}): {}", entry_name,
                          envelope->error->code.value_or("unknown"), envelope->error->message);
}

// One bridge call: the request text into a new string object, the entry point called inside a
// pool of this thread, the reply retained across the pool's end, read, and both objects released.
std::string call_entry_point(EntryPoint entry, std::string_view request_text);

// The first `count` Unicode characters of `text` (bytes that are not UTF-8 become U+FFFD).
std::string utf8_prefix(std::string_view text, size_t count);

}  // namespace fendra::tarnik_bridge
