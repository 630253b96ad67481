#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "src/previewserve/preview_serve_state.h"

namespace platform::shell {
class App;
}

namespace fendra::media_export {

// `fendra export`: builds the request from the project folder and runs the export job on the
// shared preview-server state without events, blocking the calling thread (the main thread) until
// it ends. SIGINT and SIGTERM meanwhile request the job's cancel, so the job removes its
// temporaries and ends with "cancelled". Answers the written file's path.
platform::Result<std::string> run_cli_export(platform::shell::App& app,
                                             std::shared_ptr<previewserve::PreviewServeState> state,
                                             std::string const& project_path, std::optional<std::string> const& output,
                                             std::optional<std::string> const& format);

}  // namespace fendra::media_export
