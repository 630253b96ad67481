#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/app_config.h"
#include "platform/shell/menu.h"

namespace platform::shell {

class App;

// What a window looks like from outside the backend.
struct WindowInfo {
    std::string label;
    std::string url;
    std::string title;
    double width = 0;
    double height = 0;
    bool visible = false;
    bool focused = false;
};

// Native handles of a window, for platform layers that draw into it (platform/ui) and nothing
// else: the GtkOverlay that wraps the window's web view, the GtkWindow, and its X window id (0
// before the window is realised).
struct NativeWindow {
    void* overlay = nullptr;
    void* window = nullptr;
    unsigned long x_window = 0;
};

// The part of the shell that differs between the headless backend and a windowing one: windows
// with their web views, the main-thread loop, events to pages and the menu bar.
//
// Thread: run() executes on the thread that calls it, which becomes the main thread. post() may
// be called from any thread. Every other member runs on the main thread only (the App marshals).
class Backend {
public:
    virtual ~Backend() = default;

    // Runs the loop on the calling thread: first on_start, then every posted function, until
    // quit(code). Returns the code.
    virtual int run(std::function<void()> on_start) = 0;
    // Queues fn for the main thread; false once the loop has ended.
    virtual bool post(std::function<void()> fn) = 0;
    // Ends the loop after the function now running.
    virtual void quit(int code) = 0;
    virtual bool is_main_thread() const = 0;

    virtual Result<void> create_window(WindowConfig const& config) = 0;
    // Windows in registry (creation) order.
    virtual std::vector<WindowInfo> windows() const = 0;
    virtual Result<void> show_window(std::string const& label) = 0;
    virtual Result<void> hide_window(std::string const& label) = 0;
    virtual Result<void> focus_window(std::string const& label) = 0;
    virtual Result<void> close_window(std::string const& label) = 0;
    // Destroys the window without asking it (no close handlers run). Backends whose close already
    // destroys the window answer as close does.
    virtual Result<void> destroy_window(std::string const& label) { return close_window(label); }
    // Evaluates script in the window's page.
    virtual Result<void> eval(std::string const& label, std::string const& script) = 0;
    // Delivers an event to the page of one window (target) or of every window (no target).
    virtual void emit_to_pages(std::optional<std::string> const& target, std::string const& name,
                               Json const& payload) = 0;
    virtual Result<void> set_menu(Menu const& menu) = 0;

    // Called once by the App that owns the backend, before run(); a windowing backend keeps it
    // to hand page calls, menu clicks and reopen requests to it.
    virtual void attach(App& app) { (void)app; }
    // Replaces the system clipboard's contents with plain text (main thread). The error is the
    // clipboard's own reason, such as no display.
    // The window's native handles (main thread); none on a backend without native windows.
    virtual std::optional<NativeWindow> native_window(std::string const& label) const {
        (void)label;
        return std::nullopt;
    }
    virtual Result<void> write_clipboard_text(std::string const& text) {
        (void)text;
        return fail("no clipboard without a display");
    }
};

// The backend without windows: windows are records, pages are whoever calls App::invoke, and
// events reach only the App's observers. Used by tests, the command-line mode and the harness.
std::unique_ptr<Backend> make_headless_backend();

}  // namespace platform::shell
