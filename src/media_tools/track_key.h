#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/result.h"

namespace fendra::audio_snippets {

struct TrackKey {
    int32_t file_id = 0;
    int32_t stream_id = 0;
};

// Splits "<fileId>:<streamId>" (anything after a second colon is ignored); each part is a decimal
// signed 32-bit number. Errors, in this order: "invalid file id in track_key", "invalid
// track_key" (no colon), "invalid stream id in track_key".
platform::Result<TrackKey> parse_track_key(std::string_view track_key);

// One id of a track key on its own: a decimal signed 32-bit number with an optional sign and
// nothing around it; none for anything else.
std::optional<int32_t> parse_id(std::string_view text);

// Creates the folder that holds `file_path`, with its missing ancestors; a path without a parent
// needs nothing. Fails with the system's error text.
platform::Result<void> ensure_dir(std::filesystem::path const& file_path);

// The system's text for a failed file-system call, as reported wherever such a call fails.
std::string io_error_text(std::error_code const& error);

}  // namespace fendra::audio_snippets
