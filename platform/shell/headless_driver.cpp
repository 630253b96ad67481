#include "platform/shell/headless_driver.h"

namespace platform::shell {

void HeadlessDriver::start(RunEventHandler on_event) {
    m_outcome = m_outcome_promise.get_future().share();
    m_started = true;
    m_thread = std::thread([this, on_event = std::move(on_event)]() mutable {
        m_outcome_promise.set_value(m_app.run(std::move(on_event)));
    });
    // A round trip through the loop: once it answers, the setup hook has run.
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    if (m_app.run_on_main_thread([&ready] { ready.set_value(); })) {
        ready_future.wait_for(std::chrono::seconds(60));
    }
}

Result<int> HeadlessDriver::wait() {
    if (!m_started) return 0;
    if (m_thread.joinable()) m_thread.join();
    return m_outcome.get();
}

Result<int> HeadlessDriver::stop(int code) {
    if (!m_started) return 0;
    if (m_thread.joinable()) {
        m_app.exit(code);
        m_thread.join();
    }
    return m_outcome.get();
}

Answer HeadlessDriver::invoke(std::string const& command, Payload payload, std::string const& window,
                              std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation invocation;
    invocation.command = command;
    invocation.payload = std::move(payload);
    invocation.webview_label = window;
    invocation.window_label = window;
    invocation.responder = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
    m_app.invoke(std::move(invocation));
    if (future.wait_for(timeout) != std::future_status::ready) {
        return Answer{false, Json(fmt::format("no answer to {} within {} ms", command, timeout.count()))};
    }
    return future.get();
}

}  // namespace platform::shell
