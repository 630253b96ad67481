#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/ui/clock.h"
#include "platform/ui/geometry.h"
#include "platform/ui/view.h"

namespace platform::shell {
class App;
}

// The native side of one shell window that our views live in: its content view over the page,
// coordinate conversions, the pointer, timers, the cursor, window dragging and a local mouse-down
// monitor. One host per shell window label.
//
// Thread: main thread only, except where a member says otherwise.
namespace platform::ui {

using platform::Result;

class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual std::string const& label() const = 0;
    // The root view over the window's page (not flipped; its frame is the content area at 0, 0).
    virtual View& content_view() = 0;
    // The part of the content area not covered by window chrome, in content-view coordinates.
    virtual Rect content_layout_rect() const = 0;
    // Adds the view to the content view above every other subview (again when present).
    void add_subview_above_all(std::shared_ptr<View> view) { content_view().add_subview(std::move(view)); }

    // Conversions. Screen coordinates have their origin at the top-left of the screen, y down,
    // as X11 has them; window coordinates are the content view's.
    virtual Point screen_to_window(Point screen) const = 0;
    virtual Point window_to_screen(Point window) const = 0;
    // The pointer's position on the screen now.
    virtual Point pointer_screen_position() const = 0;

    // Runs fn after `seconds` on the main thread; the id cancels it.
    virtual std::uint64_t perform_after(double seconds, std::function<void()> fn) = 0;
    virtual void cancel_perform(std::uint64_t id) = 0;

    // Hides the pointer over the window until it next moves.
    virtual void hide_cursor_until_mouse_moves() = 0;
    // Starts moving the window with the pointer (the button press in progress).
    virtual void begin_window_drag() = 0;

    // Mouse-down monitors see every press in the window (any button) before it is delivered,
    // with the press's location in window coordinates; they cannot swallow it.
    using MouseDownMonitor = std::function<void(MouseEvent const&)>;
    virtual std::uint64_t add_local_mouse_down_monitor(MouseDownMonitor monitor) = 0;
    // Global mouse-down monitors see the presses (any button, no wheel steps) delivered to other
    // applications' windows, on the main thread, with the pointer's place at the press in window
    // coordinates. None when other applications' input cannot be watched here.
    virtual std::optional<std::uint64_t> add_global_mouse_down_monitor(MouseDownMonitor monitor) = 0;
    // Removes a local or a global monitor; a removed monitor is never called again.
    virtual void remove_monitor(std::uint64_t id) = 0;

    // Observers run once when the window closes, before the host goes away.
    virtual void on_close(std::function<void()> observer) = 0;

    // Draw again (soon) and recompute where clicks land.
    virtual void set_needs_display() = 0;

    // The clock the host's timers and fades run on.
    virtual Clock& clock() = 0;
};

// The host of a shell window by label: the GTK host for a window of the GTK backend, a headless
// host (created on first use) for the headless backend. Errors: the window does not exist, or the
// backend has no native windows and no headless host is registered.
Result<std::shared_ptr<WindowHost>> window_host_for(shell::App& app, std::string const& label);

}  // namespace platform::ui
