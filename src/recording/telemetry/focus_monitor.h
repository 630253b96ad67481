#pragma once

#include <memory>

#include "platform/base/result.h"
#include "src/recording/telemetry/interaction_monitor.h"

namespace fendra::recording::macos::telemetry {

// The focus thread "fendra-ax-focus": follows the focused text input of the active application
// over the accessibility bus and writes "focus_start" and "focus_active" lines.
// Thread: released on the thread that made it; releasing sends the stop command and joins the
// thread (it notices within one 0.1 s pass).
class AccessibilityFocusedInputMonitor {
public:
    virtual ~AccessibilityFocusedInputMonitor() = default;
};

// Errors: the accessibility bus's (it does not answer), or "Failed to start accessibility focus
// monitor: {}".
platform::Result<std::unique_ptr<AccessibilityFocusedInputMonitor>> start_accessibility_focused_input_monitor(
    std::shared_ptr<SharedCollector> shared);

}  // namespace fendra::recording::macos::telemetry
