#pragma once

// Shared by the X11 backend files of platform/capture only; no header of the layer's interface
// includes it, so Xlib types stay out of the bodies.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace platform::capture {

// An Xlib connection whose protocol errors and loss are recorded instead of ending the process.
// Thread: one thread at a time uses a connection; the error flags may be read from any thread.
class X11Connection {
public:
    // Opens DISPLAY (or `name`). Errors: "cannot open the X display {name}".
    static Result<X11Connection> open(std::string const& name = {});

    X11Connection(X11Connection&&) noexcept = default;
    X11Connection& operator=(X11Connection&&) noexcept = default;
    ~X11Connection();

    ::Display* get() const { return m_state->display; }
    // True once the server connection broke; the connection must not be used after that.
    bool lost() const { return m_state->lost.load(); }
    // Takes the last protocol error code seen on this connection (0 = none) and clears it.
    int take_error();
    // Runs XSync and answers the protocol error it raised, if any (0 = none).
    int sync_error();

    struct State {
        ::Display* display = nullptr;
        std::atomic<bool> lost{false};
        std::atomic<int> error{0};
    };

private:
    explicit X11Connection(std::unique_ptr<State> state) : m_state(std::move(state)) {}
    std::unique_ptr<State> m_state;
};

// A window's _NET_WM_PID, if it has one.
std::optional<std::int64_t> x11_window_pid(::Display* dpy, Window w);

// The client inside a manager's frame: the first descendant with WM_STATE, else the frame.
Window x11_client_window(::Display* dpy, Window frame);

}  // namespace platform::capture
