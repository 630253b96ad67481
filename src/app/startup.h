#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/backend.h"
#include "src/app/cli_services.h"

namespace fendra_lib {

struct StartupOptions {
    std::vector<std::string> args{"fendra"};  // the process arguments, program name first
    platform::shell::PathOverrides paths;    // unset: the per-user directories
    bool log_to_stdout = true;               // the harness keeps standard output for its answers
    CliServices services = default_cli_services();
    std::function<std::unique_ptr<platform::shell::Backend>()> make_backend = platform::shell::make_headless_backend;
};

// Start-up up to the run loop: the six database migrations, the facilities in their order
// (command line, logging, deep links, file system, dialogs, self-update, process control, SQL,
// OS information, notifications, HTTP, opener), the menu listener, the dispatcher and the setup
// hook; the context is built on a helper thread with an 8 MiB stack. A facility that fails (a
// failed migration) fails the build.
platform::Result<std::unique_ptr<platform::shell::App>> build_app(StartupOptions options);

// The setup hook: runtime configuration and preview-server state as shared state, the ffmpeg
// tools prepared, the application data and resource directories fixed, the command line served
// (which may end the run with its exit code), the menu installed.
platform::Result<void> setup_app(platform::shell::App& app, CliServices const& services);

// The whole program: builds, runs the loop, ends the process with the loop's exit code.
[[noreturn]] void run(std::vector<std::string> args);

}  // namespace fendra_lib
