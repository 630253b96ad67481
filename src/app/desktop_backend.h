#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app_config.h"
#include "platform/shell/backend.h"

namespace fendra_lib {

// True when the arguments ask for the command-line mode (help, version, a subcommand, or
// arguments the command line refuses): such runs open no window and take no part in reopen.
bool is_command_line_run(platform::shell::AppConfig const& config, std::vector<std::string> const& args);

// The backend of a run: GTK with the embedded front end when a display opens and the arguments
// ask for no command-line work, the headless one otherwise.
std::unique_ptr<platform::shell::Backend> make_desktop_backend(platform::shell::AppConfig const& config,
                                                               std::vector<std::string> const& args);

}  // namespace fendra_lib
