#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

// HTTP requests over libcurl. Bodies stream to the caller in chunks; nothing is held whole unless
// the caller asks for a small text. Only http and https are spoken, redirects included.
//
// Thread: every function may be called from any thread; each call uses its own connection.
namespace platform::net {

// Which schemes a request may travel over, redirects included.
enum class Schemes {
    HttpOrHttps,  // for content checked against a published checksum
    HttpsOnly,    // https end to end; only a first request to a loopback http address is let through
};

struct Request {
    std::string url;
    Schemes schemes = Schemes::HttpOrHttps;
    std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
    std::string user_agent = "fendra";
    // Sent as "Authorization: Bearer ..." to the url's host only, and only when the url is https
    // or http to a loopback address: a token never crosses a network in the clear.
    std::optional<std::string> bearer_token;
    uint64_t resume_from = 0;                 // a Range request from this byte when above 0
    long connect_timeout_s = 30;
    // A transfer slower than 1 byte/s for this long is abandoned.
    long stall_timeout_s = 60;
};

struct ResponseInfo {
    long status = 0;
    std::optional<uint64_t> content_length;  // of this response's body, when the server said
    std::string effective_url;
};

// The largest chunk handed to a body callback.
inline constexpr size_t kChunkBytes = 65536;

// Sends a GET and streams the body to `on_chunk` (each chunk at most kChunkBytes). `on_response`
// runs once, before the first chunk, with the status and length. A status of 400 or above fails
// with "HTTP request to '{url}' failed with status code {n}" and no chunk is delivered. An error
// from a callback aborts the transfer and is returned as it is.
Result<ResponseInfo> get_stream(Request const& request,
                                std::function<Result<void>(std::string_view)> const& on_chunk,
                                std::function<Result<void>(ResponseInfo const&)> const& on_response = {});

// Sends a GET and answers the whole body as text; a body over `max_bytes` fails.
Result<std::string> get_text(Request const& request, size_t max_bytes = 16 << 20);

// True for an http url whose host is a loopback address ("127.x.x.x", "[::1]", "localhost").
bool is_loopback_http_url(std::string_view url);

// True for an https url, or an http url of a loopback address.
bool is_secure_or_loopback_url(std::string_view url);

// The CA bundle used for https: the FENDRA_CA_BUNDLE environment variable when set, else the
// system's. Tests point it at their own certificate.
std::optional<std::string> ca_bundle_override();

}  // namespace platform::net
