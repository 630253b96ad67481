#include "src/recording/telemetry/focus_monitor.h"

#include "platform/base/time.h"
#include "platform/capture/displays.h"
#include "platform/capture/focus_tracker.h"

namespace fendra::recording::macos::telemetry {

namespace capture = platform::capture;

namespace {

char const* role_name(capture::AccessibleRole role) {
    switch (role) {
        case capture::AccessibleRole::Entry: return "AXTextField";
        case capture::AccessibleRole::MultiLineText: return "AXTextArea";
        case capture::AccessibleRole::ComboBox: return "AXComboBox";
        case capture::AccessibleRole::SearchEntry: return "AXSearchField";
        // Password fields are never tracked: an empty role clears the focus like a button.
        case capture::AccessibleRole::PasswordText:
        case capture::AccessibleRole::Other: return "";
    }
    return "";
}

class FocusMonitor final : public AccessibilityFocusedInputMonitor {
public:
    std::unique_ptr<capture::FocusTracker> tracker;
};

}  // namespace

platform::Result<std::unique_ptr<AccessibilityFocusedInputMonitor>> start_accessibility_focused_input_monitor(
    std::shared_ptr<SharedCollector> shared) {
    std::optional<capture::Display> main;
    if (auto displays = capture::list_displays()) main = capture::main_display(*displays);
    capture::FocusTrackerCallbacks callbacks;
    callbacks.on_focus = [shared, main](std::optional<capture::AccessibleFocus> const& focus) {
        std::uint64_t const now = platform::unix_ms();
        std::lock_guard lock(shared->mutex);
        if (!focus) {
            shared->collector.clear_focus();
            return;
        }
        FocusedElement e;
        e.role = role_name(focus->role);
        // Extents are root pixels; the log's frame is points from the main display's top-left.
        auto const top_left = main ? capture::root_to_global_top_left(*main, focus->x, focus->y)
                                   : capture::PointF{focus->x, focus->y};
        double const scale = main ? main->scale : 1.0;
        e.x = top_left.x;
        e.y = top_left.y;
        e.w = focus->width / scale;
        e.h = focus->height / scale;
        e.pid = focus->pid;
        e.app_name = focus->app_name;
        e.bundle_id = focus->process_name;
        shared->collector.record_focused_input_element(now, e);
    };
    callbacks.on_activity = [shared] {
        std::uint64_t const now = platform::unix_ms();
        std::lock_guard lock(shared->mutex);
        shared->collector.record_focus_activity(now);
    };
    auto tracker = capture::start_focus_tracker(std::move(callbacks));
    if (!tracker) return platform::fail("Failed to start accessibility focus monitor: {}", tracker.error());
    auto monitor = std::make_unique<FocusMonitor>();
    monitor->tracker = std::move(*tracker);
    return std::unique_ptr<AccessibilityFocusedInputMonitor>(std::move(monitor));
}

}  // namespace fendra::recording::macos::telemetry
