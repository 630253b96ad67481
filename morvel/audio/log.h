#pragma once

// Log records of the audio front end go to the process's log facility; tests may watch them.

#include <functional>
#include <string_view>

#include "platform/shell/log.h"

namespace morvel {

using LogObserver =
    std::function<void(platform::shell::LogLevel, std::string_view target, std::string_view message)>;

// Sends one record to the log facility and to the observer, if one is set.
void log_record(platform::shell::LogLevel level, std::string_view target, std::string_view message);

// Sets (or, with an empty function, clears) the observer. Thread: call while no transform runs.
void set_log_observer(LogObserver observer);

}  // namespace morvel
