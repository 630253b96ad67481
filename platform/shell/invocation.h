#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/app_config.h"

namespace platform::shell {

// The payload of one invocation: a JSON value (normally an object of arguments) or raw bytes.
struct Payload {
    bool is_bytes = false;
    Json json = Json::object();
    std::vector<std::uint8_t> bytes;

    static Payload from_json(Json value) { return Payload{false, std::move(value), {}}; }
    static Payload from_bytes(std::vector<std::uint8_t> data) { return Payload{true, Json(), std::move(data)}; }
};

// The one answer of an invocation.
struct Answer {
    bool ok = false;
    Json value;  // the success value, or the error (a JSON string for the system's errors)
};

// The answer path of an invocation: exactly one answer reaches the page; later ones are dropped.
// Copies share the path, so an asynchronous task can carry it.
// Thread: resolve/reject from any thread; the backend that made it marshals the answer.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::function<void(Answer)> deliver)
        : m_state(std::make_shared<State>(std::move(deliver))) {}

    void resolve(Json value) const { answer(Answer{true, std::move(value)}); }
    void reject(Json error) const { answer(Answer{false, std::move(error)}); }
    void answer(Answer a) const {
        if (!m_state || m_state->answered.exchange(true)) return;
        m_state->deliver(std::move(a));
    }
    bool answered() const { return m_state && m_state->answered.load(); }

private:
    struct State {
        explicit State(std::function<void(Answer)> d) : deliver(std::move(d)) {}
        std::function<void(Answer)> deliver;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> m_state;
};

// One command call from a page, as the shell hands it to the command handler.
struct Invocation {
    std::string command;
    Payload payload;
    std::string webview_label;
    std::string window_label;
    // False for a child web view placed inside another window: the window-bound commands refuse it.
    bool webview_is_window = true;
    Responder responder;
};

}  // namespace platform::shell
