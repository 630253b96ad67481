#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "src/afix/timeline_access.h"
#include "src/media_tools/audio_snippets.h"
#include "src/project/project_data.h"

// The pictures of voice-replacement previews: pieces of a video track's edit over a window, the
// clips ffmpeg renders from them, the context preview's joined video, and the window preview.
//
// Thread: the ffmpeg_* builders and the commands block on ffmpeg; call them on a blocking worker.
namespace fendra::afix {

enum class AfixFitOption { SpeedAudio = 0, SpeedVideo = 1, UseAsIs = 2, UseAsIsFreeze = 3, UseAsIsTrim = 4 };
// Trimmed and compared exactly; anything else is UseAsIs.
AfixFitOption parse_afix_fit_option(std::string_view text);
std::string_view fit_argument_text(AfixFitOption fit);  // "speedAudio" ...
std::string_view fit_display_name(AfixFitOption fit);   // "SpeedAudio" ...

// A stretch of picture: from `source_start_ms` of the extract, or black when that is none.
struct VideoPiece {
    std::optional<uint64_t> source_start_ms;
    uint64_t duration_ms = 0;
    bool operator==(VideoPiece const&) const = default;
};

std::vector<VideoPiece> build_video_pieces_for_window_with_black(std::vector<TimelineBaseSegment> const& segments,
                                                                 uint64_t ws, uint64_t we);
std::vector<uint64_t> clip_video_piece_durations_to_target(std::vector<VideoPiece> const& pieces, uint64_t target);
std::vector<uint64_t> scale_video_piece_durations_to_target(std::vector<VideoPiece> const& pieces, uint64_t target);
std::vector<VideoPiece> apply_video_piece_durations(std::vector<VideoPiece> const& pieces,
                                                    std::vector<uint64_t> const& durations);
struct FreezeFrame {
    uint64_t start_ms = 0, length_ms = 0;
    bool operator==(FreezeFrame const&) const = default;
};
std::optional<FreezeFrame> find_last_source_frame_for_freeze(std::vector<VideoPiece> const& pieces,
                                                             std::optional<double> fps);

// Picture size and rate of the clips: the extract's size (so every clip of a join has one size)
// and a usable rate (finite, above 0) or none.
struct ClipFormat {
    int32_t width = 2, height = 2;
    std::optional<double> fps;
};

// The filter script of a clip from pieces ("pv{i}" labels).
std::string video_pieces_filter_script(std::vector<VideoPiece> const& pieces, ClipFormat const& format);

Result<void> ffmpeg_build_video_from_pieces(std::filesystem::path const& extract, std::vector<VideoPiece> const& pieces,
                                            std::filesystem::path const& output, ClipFormat const& format);
Result<void> ffmpeg_build_black_video(std::filesystem::path const& output, uint64_t duration_ms, ClipFormat const& format);
Result<void> ffmpeg_build_freeze_video(std::filesystem::path const& extract, std::filesystem::path const& output,
                                       FreezeFrame const& frame, uint64_t duration_ms, ClipFormat const& format);
Result<void> ffmpeg_retime_video_to_duration(std::filesystem::path const& input, std::filesystem::path const& output,
                                             uint64_t target_ms, std::optional<double> fps);
Result<void> ffmpeg_concat_video_inputs(std::vector<std::filesystem::path> const& inputs,
                                        std::filesystem::path const& output, std::optional<double> fps);

// What the context preview's picture is made of.
struct ContextVideoPlan {
    uint64_t left_context = 0, preview_start = 0, replacement_start = 0, replacement_end = 0, replaced_ms = 0;
    uint64_t middle_video = 0, post_middle_video_gap = 0, right_context = 0, preview_end = 0;
    AfixFitOption fit = AfixFitOption::UseAsIs;
};
struct ContextVideoSlices {
    std::vector<VideoPiece> left, middle, right;
    std::optional<FreezeFrame> freeze;
    std::vector<uint64_t> middle_targets;  // the middle pieces' durations in the preview
};
ContextVideoSlices context_video_slices(ContextVideoPlan const& plan, std::optional<TimelineTrackFile> const& timeline,
                                        std::optional<double> fps);

// Renders the clips and joins them into "{stem}-video-preview.mp4"; the first failure ends it.
Result<std::filesystem::path> build_context_preview_video(ContextVideoPlan const& plan,
                                                          std::filesystem::path const& project_dir,
                                                          std::string const& stem,
                                                          std::optional<TimelineTrackFile> const& timeline,
                                                          std::filesystem::path const& extract, ClipFormat const& format);

// ---- The stream previews show, and the window preview.

// The file's video streams with an extract, `default` ones first, then by id (stable).
std::vector<StreamInfo const*> preview_video_candidates(FileData const& file);
bool file_name_starts_with_camera_prefix(std::string_view path);
// The first candidate that is not a camera (by its timeline's track source or its file name),
// else the first.
StreamInfo const* choose_afix_preview_video_stream(std::filesystem::path const& project_dir, int32_t file_id,
                                                   std::vector<StreamInfo const*> const& candidates,
                                                   std::optional<TimelineOverrides> const& overrides);
// The clip's size and rate for a picked stream (extract size first).
ClipFormat clip_format_of(StreamInfo const& stream);

std::vector<audio_snippets::SourceSlice> build_video_slices_for_window(std::vector<TimelineBaseSegment> const& segments,
                                                                       uint64_t ws, uint64_t we);
Result<void> build_snippet_video_for_slices(std::filesystem::path const& source,
                                            std::vector<audio_snippets::SourceSlice> const& slices,
                                            std::filesystem::path const& output, std::optional<double> fps);

struct PreviewVideoRequest {
    std::string project_path, track_key;
    double window_start_ms = 0, window_end_ms = 0;
    std::optional<TimelineOverrides> timeline_json_by_track;
};
// "missing projectPath or trackKey", "invalid AFIX preview window".
Result<void> check_preview_video_request(PreviewVideoRequest const& request);
// The answer {previewPath}.
Result<platform::json::Json> afix_build_preview_video(PreviewVideoRequest const& request);

}  // namespace fendra::afix
