#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "src/afix/timeline_access.h"
#include "src/afix/video.h"
#include "src/media_tools/track_key.h"
#include "src/project/project_data.h"

// The context preview of replacement speech: the edit before the replaced passage, the new speech
// (and its pause), the edit after it, as audio and video under a fit mode; and its manifest, the
// same figures and the pieces of both without rendering.
//
// Thread: afix_build_context_preview and the manifest block on ffprobe and ffmpeg; call them on a
// blocking worker.
namespace fendra::afix {

struct ContextPreviewRequest {
    std::string project_path, track_key, afix_path;
    double window_start_ms = 0, window_end_ms = 0;
    std::optional<double> replacement_start_ms, replacement_end_ms, post_generated_gap_ms, afix_trim_start_ms,
        afix_trim_end_ms, context_ms;
    std::optional<std::string> fit;
    std::optional<bool> include_generated_audio;
    std::optional<TimelineOverrides> timeline_json_by_track;
};

// "missing projectPath or trackKey", "missing afixPath".
Result<void> check_context_preview_request(ContextPreviewRequest const& request);

// The window, replacement, trim and fit arithmetic, without files (all ms).
struct ContextWindowInput {
    uint64_t track_ms = 1;  // L
    std::optional<double> window_start, window_end, replacement_start, replacement_end, context_ms;
    bool replacement_given = false;
};
struct ContextWindow {
    uint64_t context_ms = 3000, ws = 0, we = 0, window_end_reported = 0;
    uint64_t preview_start = 0, preview_end = 0, replacement_start = 0, replacement_end = 0;
    uint64_t left() const { return replacement_start - preview_start; }
    uint64_t right() const { return preview_end - replacement_end; }
    uint64_t replaced() const { return replacement_end - replacement_start; }
};
ContextWindow context_window(ContextWindowInput const& in);

struct ContextFit {
    uint64_t trim_start = 0, trim_end = 0, trimmed = 0;
    uint64_t middle_audio = 0, middle_video = 0, gap = 0, chunk_span = 0, post_middle_video_gap = 0;
};
ContextFit context_fit(uint64_t afix_ms_total, std::optional<double> trim_start, std::optional<double> trim_end,
                       uint64_t replaced_ms, AfixFitOption fit, bool include_generated, std::optional<double> gap);

// Everything both commands derive from the arguments and the project (steps before any render).
struct ContextFigures {
    std::filesystem::path project_dir;
    audio_snippets::TrackKey key;
    FileData file;
    StreamInfo stream;
    bool include_generated = true;
    AfixFitOption fit = AfixFitOption::UseAsIs;
    std::optional<std::string> override_text;
    std::optional<TimelineTrackFile> override_file;
    uint64_t track_ms = 1;
    ContextWindow window;
    std::filesystem::path afix;
    uint64_t afix_duration_ms = 0;
    ContextFit sizes;
    uint64_t preview_length_ms() const;
};
Result<ContextFigures> context_figures(ContextPreviewRequest const& request);

// The timeline the audio preview renders: context copies shifted around the speech element.
Result<std::string> preview_timeline_text(ContextFigures const& f, std::optional<std::string> const& timeline_text,
                                          std::filesystem::path const& speech, double inherited_volume);

// The answer {audioPreviewPath, videoPreviewPath, afixPath, hasVideo, previewDurationMs}.
Result<platform::json::Json> afix_build_context_preview(ContextPreviewRequest const& request);

// One audio piece of a window: a stretch of a file, or silence.
struct ManifestAudioSourcePiece {
    std::string kind;  // "source" or "silence"
    uint64_t duration_ms = 0;
    std::optional<std::string> source_path;
    std::optional<uint64_t> source_offset_ms, source_duration_ms;
    std::optional<double> volume, playback_speed;
};
std::vector<ManifestAudioSourcePiece> build_audio_pieces_for_window_with_silence(
    std::vector<TimelineBaseSegment> const& segments, std::filesystem::path const& project_dir,
    std::filesystem::path const& audio_source, uint64_t a, uint64_t b);

// The manifest answer (no file is written).
Result<platform::json::Json> afix_build_context_preview_manifest(ContextPreviewRequest const& request);

}  // namespace fendra::afix
