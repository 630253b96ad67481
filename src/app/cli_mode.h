#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/shell/app.h"
#include "platform/shell/cli.h"
#include "src/app/cli_services.h"

namespace fendra_lib {

// The option's value as text, trimmed at both ends; nothing when absent, not a string or blank.
std::optional<std::string> string_arg(platform::shell::CliMatches const& matches, std::string const& name);

// The project folder a `--project` value names: paths as given, a bare name that exists in the
// working directory as given, any other bare name under "projects" in the application data
// directory.
platform::Result<std::string> resolve_cli_project_path(platform::shell::App const& app, std::string const& raw);

// The command-line step of setup: help, version, export or transcription. Answers the exit code
// when the process should end (after writing the output), nothing when the application should
// start normally.
std::optional<int> serve_command_line(platform::shell::App& app,
                                      std::shared_ptr<fendra::previewserve::PreviewServeState> const& state,
                                      CliServices const& services);

}  // namespace fendra_lib
