#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/shell/app.h"
#include "src/previewserve/preview_serve_state.h"

namespace fendra_lib {

// The services the command-line mode drives. Each runs its job to the end (blocking the calling
// thread) and answers its outcome; the subsystems that own them supply the implementations in
// default_cli_services().
struct CliServices {
    // Builds the export request from the project folder, the optional output path and format name,
    // runs the export on the shared preview-server state and answers the written file's path.
    std::function<platform::Result<std::string>(platform::shell::App& app,
                                                std::shared_ptr<fendra::previewserve::PreviewServeState> state,
                                                std::string const& project_path,
                                                std::optional<std::string> const& output,
                                                std::optional<std::string> const& format)>
        export_project;
    // Re-transcribes every audio stream of the project folder.
    std::function<platform::Result<void>(platform::shell::App& app, std::string const& project_path)>
        retranscribe_project;
};

// The services of this build; one whose subsystem is not built answers that it is not built yet.
CliServices default_cli_services();

}  // namespace fendra_lib
