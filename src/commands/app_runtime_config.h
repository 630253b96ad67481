#pragma once

#include <optional>
#include <string>

#include "platform/shell/app.h"

namespace fendra_lib {

// The runtime configuration: the "fendra" block of the embedded application configuration,
// read once at setup and kept as shared application state.
struct AppRuntimeConfig {
    std::optional<std::string> app_environment;  // `appEnvironment`, untrimmed

    // Reads the "fendra" block; a missing or malformed block gives the record with nothing set.
    static AppRuntimeConfig from_app(platform::shell::App const& app);
};

}  // namespace fendra_lib
