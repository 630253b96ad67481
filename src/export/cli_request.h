#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "src/export/export_types.h"
#include "src/media_tools/timeline_track.h"
#include "src/project/project_data.h"

// The command-line export's request, built from a project folder: project.json, the timeline track
// files "ts_<fileId>_<streamId>.json" (a whole-stream track where there is none), the interaction
// log and the camera settings.
// Thread: any thread; reads files only.
namespace fendra::media_export {

// One discovered audio or video stream.
struct TimelineTrackStateLite {
    std::string track_key;  // "<fileId>:<streamId>"
    std::string media_type;
    std::optional<std::string> track_source;
    std::string source_path;  // resolved against the project folder
    std::optional<double> total_duration;
    std::vector<timeline::TimelineBaseSegment> base;
    std::vector<timeline::TimelineEffectSegment> effects;
    std::int32_t file_id = 0;
    std::int32_t stream_id = 0;
    bool muted = false;
};

// A track id as the timeline file writes it: a JSON integer that fits, or a decimal text read as
// it stands (no trimming). Errors: "invalid {field} '{value}' in {file}" and, for a text, the
// number parser's reason after ": ".
platform::Result<std::int32_t> parse_timeline_track_id(platform::json::Json const& value, std::string_view field,
                                                       std::string_view file);
// True for the boolean true, the integer 1 and the texts "1", "on", "yes", "true" (trimmed, any
// letter case).
bool timeline_muted(platform::json::Json const& value);
// Media type exactly "video" and `trackSource` "camera" (trimmed, any letter case).
bool is_camera_timeline(TimelineTrackStateLite const& track);

std::vector<previewserve::graph::PreviewServeAudioSegmentV1> build_audio_segments(
    std::filesystem::path const& project_dir, std::vector<FileData> const& files, TimelineTrackStateLite const& track);

// The request for `fendra export`: output "out/export.{mp4|m4a|wav}" unless given, the format
// from the option (or mp4 with video, m4a without), job id "cli-export-<unix ms>".
platform::Result<PreviewServeExportRequest> build_previewserve_export_request(std::string_view project_path,
                                                                             std::optional<std::string> const& output,
                                                                             std::optional<std::string> const& format);

}  // namespace fendra::media_export
