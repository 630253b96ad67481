#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "src/export/export_types.h"
#include "src/previewserve/preview_serve_state.h"

namespace platform::shell {
class App;
}

// The export job: one PreviewServeExportRequest turned into an MP4, M4A or WAV file.
namespace fendra::media_export {

struct ExportJobOptions {
    // "export:" events go out (export_media); the debug command and the command line run silent.
    bool send_events = false;
    // The output must lie inside the project folder (the debug command, whose caller is a page).
    bool confine_to_project = false;
};

// Resolves the graph through the preview server, picks the output and its temporaries, announces
// the job, renders audio-only exports (graph audio to a temporary WAV, rewritten to M4A for the
// "m4a" container) or hands video exports to the video branch, moves the result into place and
// answers the result record. Every outcome removes the job's temporaries; a previous file at the
// output is replaced only by a complete new one.
// Thread: a task of the shared runtime; the render and the rewrite run on blocking workers.
platform::runtime::Task<platform::Result<PreviewServeMediaExportResult>> export_previewserve_media(
    platform::shell::App& app, std::shared_ptr<previewserve::PreviewServeState> state,
    std::optional<std::string> session_id, PreviewServeExportRequest request, ExportJobOptions options);

}  // namespace fendra::media_export
