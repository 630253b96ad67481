#include "tarnik/bridge/envelope.h"

#include <cstdlib>
#include <filesystem>

#include <pwd.h>
#include <unistd.h>

namespace tarnik::bridge {

namespace {

// Sorted keys come from the JSON value itself (an ordered map keyed by byte order); dump()
// is compact and throws on text that is not valid UTF-8.
std::string dump_or_fallback(Json const& envelope) {
    try {
        return envelope.dump();
    } catch (Json::exception const&) {
        return std::string(kEncodeFailedReply);
    }
}

}  // namespace

std::string encode_success_envelope(Json data) {
    Json envelope = Json::object();
    envelope["data"] = std::move(data);
    envelope["ok"] = true;
    return dump_or_fallback(envelope);
}

std::string encode_failure_envelope(TarnikError const& error) {
    Json envelope = Json::object();
    envelope["error"] = Json{{"code", error.code}, {"message", error.message}};
    envelope["ok"] = false;
    // A message is the only account of what went wrong, so bytes that are not UTF-8 (from a
    // file name, say) become U+FFFD rather than losing the message to the fallback reply.
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TarnikString* make_string_object(std::string_view text) {
    return tarnik_string_create(reinterpret_cast<uint8_t const*>(text.data()), text.size());
}

std::string_view string_object_text(TarnikString const* string) {
    return {reinterpret_cast<char const*>(tarnik_string_bytes(string)), tarnik_string_length(string)};
}

std::unexpected<std::string> make_error(std::string message) { return std::unexpected(std::move(message)); }

std::string expand_path(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    std::string home;
    if (char const* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
        home = env;
    } else if (passwd const* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    } else {
        return std::string(path);
    }
    return home + std::string(path.substr(1));
}

std::string absolute_request_path(std::string_view path) {
    std::string expanded = expand_path(path);
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(expanded), ec);
    return ec ? expanded : absolute.string();
}

}  // namespace tarnik::bridge
