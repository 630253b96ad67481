#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "src/export/export_cancel.h"
#include "src/export/export_types.h"

namespace platform::shell {
class App;
}

// The video branch of the export job: what the job hands over, and the entry that turns it into
// an MP4 file.
namespace fendra::media_export {

struct VideoExportInputs {
    std::optional<CameraOverlayOptions> camera;  // the resolved camera bubble options
    platform::shell::App* app = nullptr;         // sends the "export:" events; never null
    std::string session_id;
    PreviewServeGraphV1 graph;
    std::filesystem::path output_path;
    std::filesystem::path temp_video_path;  // where the export session writes
    CancelFlag cancel;
    std::uint64_t duration_ms = 0;
    std::uint64_t audio_segments = 0;
    std::uint64_t video_segments = 0;
    std::optional<std::string> job_id;  // only when the job sends events
    std::optional<ExportSettings> settings;
};

// Exports the graph's video (with its audio) to inputs.output_path through the temporary video
// file, which it moves into place itself. Answers the result with width, height and fps filled,
// or an error text ("cancelled" when the cancel flag stopped it).
platform::runtime::Task<platform::Result<PreviewServeMediaExportResult>> export_previewserve_media_avfoundation(
    VideoExportInputs inputs);

}  // namespace fendra::media_export
