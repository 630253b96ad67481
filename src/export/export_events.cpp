#include "src/export/export_events.h"

#include <algorithm>

#include "platform/shell/app.h"

namespace fendra::media_export {

platform::json::Json export_event_json(ExportEvent const& event) { return platform::json::to_json(event); }

void emit_export_event(platform::shell::App& app, std::string const& name, ExportEvent const& event) {
    app.emit(name, export_event_json(event));
}

void emit_progress(platform::shell::App& app, std::string const& job_id, std::uint32_t percent,
                   std::optional<std::string> stage) {
    emit_export_event(app, kExportProgress,
                      ExportEvent{.job_id = job_id, .percent = std::min<std::uint32_t>(percent, 100),
                                  .stage = std::move(stage)});
}

void emit_cancelled(platform::shell::App& app, std::string const& job_id) {
    emit_export_event(app, kExportCancelled, ExportEvent{.job_id = job_id});
}

}  // namespace fendra::media_export
