#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/shell/app.h"

namespace platform::shell {

// Runs an App's loop on a thread of its own and invokes commands as a page would. For tests and
// the developer harness.
//
// Thread: invoke() from any thread other than the loop's; the driver joins the loop in stop().
class HeadlessDriver {
public:
    explicit HeadlessDriver(App& app) : m_app(app) {}
    ~HeadlessDriver() { stop(0); }

    // Starts the loop (Ready, windows, setup hook) and waits until it serves invocations.
    void start(RunEventHandler on_event = {});
    // Ends the loop with the code (when it is still running) and joins it; answers run()'s outcome.
    Result<int> stop(int code = 0);
    // Waits for the loop to end by itself (the app called exit()).
    Result<int> wait();

    // Invokes a command from the window's page and waits for the answer.
    Answer invoke(std::string const& command, Payload payload, std::string const& window = "main",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    Answer invoke(std::string const& command, Json args = Json::object(), std::string const& window = "main") {
        return invoke(command, Payload::from_json(std::move(args)), window);
    }

private:
    App& m_app;
    std::thread m_thread;
    std::promise<Result<int>> m_outcome_promise;
    std::shared_future<Result<int>> m_outcome;
    bool m_started = false;
};

}  // namespace platform::shell
