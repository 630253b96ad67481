#include "src/media_tools/track_key.h"

#include <charconv>
#include <optional>
#include <system_error>

namespace fendra::audio_snippets {
namespace {

// A decimal number with an optional sign and nothing else around it.
std::optional<int32_t> parse_decimal_i32(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int32_t> parse_id(std::string_view text) { return parse_decimal_i32(text); }

platform::Result<TrackKey> parse_track_key(std::string_view track_key) {
    auto const colon = track_key.find(':');
    auto const file_id = parse_decimal_i32(track_key.substr(0, colon));
    if (!file_id) return platform::fail("invalid file id in track_key");
    if (colon == std::string_view::npos) return platform::fail("invalid track_key");
    auto rest = track_key.substr(colon + 1);
    auto const stream_id = parse_decimal_i32(rest.substr(0, rest.find(':')));
    if (!stream_id) return platform::fail("invalid stream id in track_key");
    return TrackKey{*file_id, *stream_id};
}

platform::Result<void> ensure_dir(std::filesystem::path const& file_path) {
    auto const parent = file_path.parent_path();
    if (parent.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(io_error_text(error));
    return {};
}

std::string io_error_text(std::error_code const& error) { return error.message(); }

}  // namespace fendra::audio_snippets
