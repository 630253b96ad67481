#pragma once

#include <fmt/format.h>
#include <functional>
#include <string>

#include "platform/runtime/runtime.h"
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Runs a command's blocking job on a blocking worker and answers its result. A job that ended
// abnormally (threw) answers "{failure}: {why}", where `failure` defaults to "command {name} ended
// abnormally". The job arrives as a named parameter, never as a temporary inside the co_await (see
// spawn_blocking).
inline platform::runtime::Task<Result<Json>> run_blocking_job(std::string command,
                                                              std::function<Result<Json>()> job,
                                                              std::string failure = {}) {
    Result<Result<Json>> outcome = co_await platform::runtime::spawn_blocking(job);
    if (!outcome) {
        if (failure.empty()) failure = fmt::format("command {} ended abnormally", command);
        co_return platform::fail("{}: {}", failure, outcome.error());
    }
    Result<Json> value = std::move(*outcome);
    co_return value;
}

}  // namespace fendra::commands
