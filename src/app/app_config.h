#pragma once

#include "platform/shell/app_config.h"

namespace fendra_lib {

// The application configuration embedded at build time: product facts, the "main" window, the
// asset scope and the configuration blocks of the facilities ("updater", "fendra", "sql", "cli",
// "deep-link").
platform::shell::AppConfig embedded_app_config();

}  // namespace fendra_lib
