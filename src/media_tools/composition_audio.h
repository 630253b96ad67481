#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "src/media_tools/timeline_track.h"

// A track's edited audio, rendered with the prepared ffmpeg from its timeline: the inline timeline
// text when one is given and not blank, else the track's `ts_<fileId>_<streamId>.json`, else the
// whole audio extract.
//
// Thread: each call blocks its thread until ffmpeg has finished (it cannot be cancelled); calls
// are independent of each other.
namespace fendra::composition_audio {

// The longest composition rendered (12 hours, where the zoom table stops too): a timeline lasting
// longer is refused with a message naming the limit instead of rendering without bound.
inline constexpr uint64_t kMaxCompositionMs = uint64_t{12} * 3600 * 1000;

// Renders [start_ms, end_ms) of the track's composition into a mono WAV at `sample_rate_hz` at
// `out_wav` (created or replaced), leaving the ffmpeg filter script beside it as "<out>.ff". The
// window is clamped to the timeline's total length T: start' = min(start, T),
// end' = min(end, max(T, start' + 1)).
platform::Result<void> build_composition_audio_window_wav_with_timeline_json(
    std::filesystem::path const& project_dir, std::string_view track_key, uint64_t start_ms, uint64_t end_ms,
    std::filesystem::path const& out_wav, uint32_t sample_rate_hz, std::optional<std::string_view> timeline_json);

// Renders the whole composition of the track (0 to its total length, at least 1 ms) and returns
// the total length in whole milliseconds as computed before the 1 ms minimum (so it may be 0).
platform::Result<uint64_t> build_composition_audio_full_wav_with_timeline_json(
    std::filesystem::path const& project_dir, std::string_view track_key, std::filesystem::path const& out_wav,
    uint32_t sample_rate_hz, std::optional<std::string_view> timeline_json);

// The track's composition length T in whole milliseconds, as the renderers clamp to it (the
// timeline's total length, or the probed duration without a timeline).
platform::Result<uint64_t> composition_total_ms(std::filesystem::path const& project_dir, std::string_view track_key,
                                                std::optional<std::string_view> timeline_json);

// A text that changes whenever what the track's composition reads changes: the timeline file's
// content (without an inline timeline), and the path, size and modification time of the audio
// extract and of every replacement audio file the timeline names. Errors: the track lookup's.
platform::Result<std::string> composition_inputs_fingerprint(std::filesystem::path const& project_dir,
                                                             std::string_view track_key,
                                                             std::optional<std::string_view> timeline_json);

// "<path>:<size>:<seconds>.<nanoseconds>" of a file's last modification, "<path>:-" when missing.
std::string file_stamp(std::filesystem::path const& path);

// ---- The plan behind a render, exposed for tests and benchmarks.

// One stretch of the output, back to back with its neighbours: `samples` output samples cut from
// input `input` (none: silence) from `source_start_ms`, played at `speed` and scaled by `volume`.
struct PlannedPiece {
    std::optional<size_t> input;
    double source_start_ms = 0;
    double speed = 1;
    double volume = 1;
    uint64_t samples = 0;
};

struct CompositionPlan {
    std::vector<std::filesystem::path> inputs;  // distinct sources, in order of first use
    std::vector<PlannedPiece> pieces;
};

// The pieces of the window [start_ms, end_ms) of `segments`. Overlapping segments do not mix: where
// several cover a time, a replacement marked as a selection wins, then the one that starts later,
// then the one that ends later, then the later one in the list. `default_source` plays where a
// segment names no replacement audio; replacement paths are resolved against `project_dir`.
CompositionPlan plan_composition_window(std::vector<timeline::TimelineBaseSegment> const& segments,
                                        std::filesystem::path const& project_dir,
                                        std::filesystem::path const& default_source, double start_ms,
                                        double end_ms, uint32_t sample_rate_hz);

// The ffmpeg arguments before "-filter_complex_script" (the inputs) and the filter script of a plan.
struct FfmpegCompositionScript {
    std::vector<std::string> input_args;
    std::string filter_script;
};
FfmpegCompositionScript composition_ffmpeg_script(CompositionPlan const& plan, uint32_t sample_rate_hz);

// Path rule for paths written into a timeline: trimmed; absolute ("/...", "\\\\...", or a drive
// letter form "X:...") as written; otherwise joined to the project folder. Blank gives empty.
std::filesystem::path resolve_project_or_abs_path(std::filesystem::path const& project_dir, std::string_view path);

}  // namespace fendra::composition_audio
