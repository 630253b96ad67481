#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "src/media_tools/track_key.h"
#include "src/project/project_data.h"

namespace fendra::audio_snippets {

// The project document loader, under the name the snippet and composition callers use.
using ::fendra::read_project_data;

// One piece of a snippet: `duration_ms` of the source from `source_offset_ms`, or of silence.
// `afix_path` names another audio file to cut from instead of the snippet's input.
struct SourceSlice {
    uint64_t source_offset_ms = 0;
    uint64_t duration_ms = 0;
    bool silence = false;
    std::optional<std::string> afix_path;
};

// JSON form: `sourceOffsetMs` and `durationMs` (unsigned 64-bit, required), `silence` (default
// false), `afixPath` (text or null). Missing: "missing field `{}`"; repeated in text: "duplicate
// field `{}`".
inline auto const& json_schema(SourceSlice const*) {
    using platform::json::field;
    static auto const s = platform::json::record<SourceSlice>(
        "SourceSlice", field("sourceOffsetMs", &SourceSlice::source_offset_ms),
        field("durationMs", &SourceSlice::duration_ms), field("silence", &SourceSlice::silence).or_default(false),
        field("afixPath", &SourceSlice::afix_path));
    return s;
}

// Prefixes a media path for an ffmpeg input or output so that ffmpeg reads it as a plain file and
// never as a protocol URL ("concat:", "http:", "subfile,," ...), whatever the path says.
std::string ffmpeg_file_arg(std::filesystem::path const& path);

// The arguments that open `path` as an ffmpeg (or ffprobe) input: "-protocol_whitelist file -i
// file:<path>", so neither the path nor anything a demuxer follows from inside the file (a
// playlist, a concat list) is read through another protocol. Refused before any child starts:
// a missing path ("audio input not found: {}") and anything but a regular file, symbolic links
// followed (a FIFO, a device, a socket or a directory: "'{}' is not a regular file").
platform::Result<std::vector<std::string>> ffmpeg_input_args(std::filesystem::path const& path);

// The same check alone, for inputs whose arguments are put together later.
platform::Result<void> check_ffmpeg_input(std::filesystem::path const& path);

// Renders `slices`, in order and back to back, into a mono WAV at `sample_rate_hz` at `out_wav`,
// with the prepared ffmpeg, through a temporary beside it. The filter script is left beside the
// output as "<out>.ff" (a failed run leaves neither). When
// `cancel` is given and becomes true the ffmpeg child is killed (polled every 50 ms) and the
// result is "cancelled".
// Thread: blocks the calling thread until ffmpeg ends; `cancel` may be set from any thread.
platform::Result<void> build_snippet_audio_with_cancel(std::filesystem::path const& input,
                                                       std::vector<SourceSlice> const& slices,
                                                       std::filesystem::path const& out_wav,
                                                       uint32_t sample_rate_hz,
                                                       std::atomic<bool> const* cancel = nullptr);

// Renames a finished temporary into place: "failed to move {to} into place: {reason}".
platform::Result<void> move_into_place(std::filesystem::path const& from, std::filesystem::path const& to);

// The filter script the snippet renderer writes for the slices left after dropping empty ones,
// with `afix_inputs` the distinct trimmed afix paths in order of first appearance (input 1, 2 ...).
std::string snippet_filter_script(std::vector<SourceSlice> const& slices,
                                  std::vector<std::string> const& afix_inputs, uint32_t sample_rate_hz);

}  // namespace fendra::audio_snippets
