#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "tarnik/bridge/json_decode.h"
#include "tarnik/bridge/tarnik_bridge.h"

namespace tarnik::bridge {

// The reply every bridge call answers with: `data` when the job succeeded, `error` when not.
struct TarnikError {
    std::string message;
    std::string code;
};

// The reply when the envelope itself cannot be encoded. Its keys keep this fixed order.
inline constexpr std::string_view kEncodeFailedReply =
    R"({"ok":false,"error":{"message":"failed to encode tarnik-bridge response","code":"encode_failed"}})";

// The compact reply text of a success: {"data":...,"ok":true}, keys sorted at every level.
// Falls back to kEncodeFailedReply when the data cannot be written (text that is not UTF-8).
std::string encode_success_envelope(Json data);
// The compact reply text of a failure: {"error":{"code":...,"message":...},"ok":false}.
std::string encode_failure_envelope(TarnikError const& error);

// A new string object (one reference, owned by the caller) holding `text`.
TarnikString* make_string_object(std::string_view text);
// The bytes of a string object as text (no UTF-8 check).
std::string_view string_object_text(TarnikString const* string);

// The runtime's own error: jobs fail with it for their own checks, and its description is
// exactly `message`. (It stands for an error of domain "TarnikRuntime", code 1.)
std::unexpected<std::string> make_error(std::string message);

// A leading "~" (alone or before "/") replaced by the home directory; other paths unchanged.
std::string expand_path(std::string_view path);

// A request path as the jobs use it: "~" expanded, made absolute against the working directory.
std::string absolute_request_path(std::string_view path);

}  // namespace tarnik::bridge
