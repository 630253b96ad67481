#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/capture/displays.h"

namespace platform::capture {

// A top-level window of the X screen.
struct WindowInfo {
    std::uint64_t id = 0;  // the client window (the one carrying WM_STATE when a manager frames it)
    std::string title;
    Rect rect;              // root pixels
    std::optional<std::int64_t> pid;  // _NET_WM_PID
};

enum class PickMode { Display, Window };

struct PickResult {
    bool cancelled = false;
    std::optional<Display> display;  // PickMode::Display
    std::optional<WindowInfo> window;  // PickMode::Window
};

struct PickOptions {
    PickMode mode = PickMode::Display;
    // Windows whose _NET_WM_PID is this process are passed over unless this is set.
    bool include_own_windows = false;
    std::chrono::milliseconds timeout{60000};
};

// Click-to-pick under a pointer and keyboard grab of the root window: the monitor or the
// top-level window under the click. Escape or the timeout cancels. The grabs are released
// before it returns.
// Errors: "cannot open the X display {}", "cannot grab the pointer (another client holds it)".
// Thread: any thread; blocks until the pick ends.
Result<PickResult> pick_screen_source(PickOptions const& options);

// The viewable top-level window `id` (client or frame), or an error: "window {id} does not exist",
// "window {id} is not viewable".
Result<WindowInfo> describe_window(std::uint64_t id);

}  // namespace platform::capture
