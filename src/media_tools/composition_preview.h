#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "src/media_tools/audio_snippets.h"

// Preview caches: the audio (and optionally video) of a composition rendered once into
// `cache/pbcache-<key>/` of the project folder, and re-rendered window by window as the edit
// changes.
//
// Thread: each call blocks its thread while ffmpeg runs; calls for different keys are
// independent. Two builds of the same key at once both write complete files (each through a
// temporary); the later rename wins.
namespace fendra::composition_preview {

// One audio track of a preview: its key, optionally its current timeline as text (instead of its
// track file), muted tracks are left out, `volume` scales the whole track (1 when absent).
struct AudioPreviewTrackInput {
    std::string track_key;
    std::optional<std::string> timeline_json;
    bool muted = false;
    std::optional<double> volume;
};

inline auto const& json_schema(AudioPreviewTrackInput const*) {
    using platform::json::field;
    using T = AudioPreviewTrackInput;
    static auto const s = platform::json::record<T>(
        "AudioPreviewTrackInput", field("trackKey", &T::track_key), field("timelineJson", &T::timeline_json),
        field("muted", &T::muted).or_default(false), field("volume", &T::volume));
    return s;
}

// What a preview build or patch answers.
struct CompositionPreviewResult {
    std::string preview_id;  // the cache key: 16 lower-case hex digits
    std::string cache_dir;
    std::optional<std::string> audio_path;  // 48 kHz mono 16-bit WAV
    std::optional<std::string> video_path;  // H.264 MP4 without audio
    uint64_t duration_ms = 0;
    uint32_t sample_rate = 0;
    std::optional<uint64_t> window_start_ms;  // the patched window, for a patch
    std::optional<uint64_t> window_end_ms;
};

inline auto const& json_schema(CompositionPreviewResult const*) {
    using platform::json::field;
    using R = CompositionPreviewResult;
    static auto const s = platform::json::record<R>(
        "CompositionPreviewResult", field("previewId", &R::preview_id), field("cacheDir", &R::cache_dir),
        field("audioPath", &R::audio_path), field("videoPath", &R::video_path), field("durationMs", &R::duration_ms),
        field("sampleRate", &R::sample_rate), field("windowStartMs", &R::window_start_ms),
        field("windowEndMs", &R::window_end_ms));
    return s;
}

inline constexpr uint32_t kPreviewSampleRate = 48000;

struct BuildPreviewRequest {
    std::filesystem::path project_dir;
    std::optional<std::string> audio_track_key;
    std::optional<std::string> video_track_key;
    std::optional<std::vector<audio_snippets::SourceSlice>> audio_slices;
    std::optional<std::vector<AudioPreviewTrackInput>> audio_tracks;
    std::optional<std::vector<audio_snippets::SourceSlice>> video_slices;
    std::optional<std::string> job_id;
};

// Builds (or finds, when the same request was built before) the preview cache. Audio comes from
// `audio_tracks` (each track's whole composition, mixed) or else from `audio_slices` of the
// `audio_track_key` stream's audio extract; video from `video_slices` of the `video_track_key`
// stream. A set cancel flag of `job_id` answers "cancelled".
platform::Result<CompositionPreviewResult> build_composition_preview(BuildPreviewRequest const& request);

struct PatchPreviewRequest {
    std::filesystem::path project_dir;
    uint64_t window_start_ms = 0;
    uint64_t window_end_ms = 0;
    std::vector<AudioPreviewTrackInput> audio_tracks;
    std::optional<std::string> preview_id;
    std::optional<std::string> job_id;
};

// Re-renders [start, end) of a cached preview's audio from `audio_tracks` and writes it over the
// same stretch of the cached audio, in place. The cache is `preview_id`'s, or else the one a build
// from `audio_tracks` alone would use; its audio must exist.
platform::Result<CompositionPreviewResult> patch_composition_preview_audio_window(PatchPreviewRequest const& request);

// The cache key of a build request: FNV-1a over its canonical JSON.
std::string preview_key(BuildPreviewRequest const& request);

}  // namespace fendra::composition_preview
