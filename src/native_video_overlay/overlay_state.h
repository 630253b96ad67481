#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.h"
#include "platform/ui/geometry.h"

namespace platform::shell {
class App;
}

// The overlay's process-wide per-window records and the geometry they feed: the window registry,
// zoom state, click indicators, the manual zoom editor and its drag target. Each map has its own
// mutex, held only to copy or write one entry; no two are ever held together.
//
// Thread: any thread (the frame pump writes the zoom state from its tasks).
namespace fendra::native_video_overlay {

using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Size;

// The shell window an overlay lives in: the application and the window's label.
struct OverlayWindow {
    platform::shell::App* app = nullptr;
    std::string label;
};

struct NativeOverlayWindowState {
    OverlayWindow window;
    std::string label;
    bool expanded = false;
    bool playing = false;
    bool ended = false;
    bool started = true;
};

// Registry keyed by the identity of the window's native host (its address). The entry of a host
// is dropped when the host closes (drop_overlay_window_state), so a new window at a reused
// address starts afresh.
std::optional<NativeOverlayWindowState> overlay_window_state(std::uintptr_t window_id);
// Merges the optional flags into the entry (defaults false, false, false, true for a new one),
// stores it with expanded = expanded && !ended, and answers the stored state together with
// whether expanded and ended were both true before the collapse.
struct RegisteredState {
    NativeOverlayWindowState state;
    bool collapsed_at_end = false;
};
RegisteredState store_overlay_window_state(std::uintptr_t window_id, OverlayWindow const& window,
                                           std::optional<bool> expanded, std::optional<bool> playing,
                                           std::optional<bool> ended, std::optional<bool> started);
// Runs fn on the entry under the registry's lock; false when there is none.
template <class Fn>
bool update_overlay_window_state(std::uintptr_t window_id, Fn&& fn);
bool update_overlay_window_state_erased(std::uintptr_t window_id, void (*fn)(NativeOverlayWindowState&, void*),
                                        void* context);
void drop_overlay_window_state(std::uintptr_t window_id);

template <class Fn>
bool update_overlay_window_state(std::uintptr_t window_id, Fn&& fn) {
    return update_overlay_window_state_erased(
        window_id, [](NativeOverlayWindowState& s, void* c) { (*static_cast<Fn*>(c))(s); }, &fn);
}

// Zoom state by window label.
struct NativeOverlayZoomState {
    bool enabled = false;
    double amount = 0;
    double anchorX = 0;
    double anchorY = 0;
    double videoWidth = 0;
    double videoHeight = 0;
};

// The reply of macos_native_video_overlay_get_zoom_state.
struct NativeOverlayZoomSnapshot {
    bool enabled = false;
    double amount = 0;
    double anchorX = 0;
    double anchorY = 0;
};
inline auto const& json_schema(NativeOverlayZoomSnapshot const*) {
    using platform::json::field;
    static auto const r = platform::json::record<NativeOverlayZoomSnapshot>(
        "NativeOverlayZoomSnapshot",
        field("enabled", &NativeOverlayZoomSnapshot::enabled), field("amount", &NativeOverlayZoomSnapshot::amount),
        field("anchorX", &NativeOverlayZoomSnapshot::anchorX), field("anchorY", &NativeOverlayZoomSnapshot::anchorY));
    return r;
}

std::optional<NativeOverlayZoomState> zoom_state_for_window(std::string const& label);
// Stores the zoom part sanitised (amount: max(amount, 1), 1 when not finite; anchors clamped to
// 0..1, 0.5 when not finite); keeps the video size.
void set_zoom_state_for_window(std::string const& label, bool enabled, double amount, double anchor_x,
                               double anchor_y);
// Grow-only within one picture shape: replaced when the stored side is at most 1, either new side
// is larger, or the new frame's aspect ratio differs from the stored one by more than 1 %.
void update_zoom_state_video_size(std::string const& label, double width, double height);
// The flush's reset of the recorded size to 0 x 0 (when the window has a state).
void reset_zoom_state_video_size(std::string const& label);
NativeOverlayZoomSnapshot zoom_snapshot_for_window(std::string const& label);

// Click indicators by window label.
struct NativeOverlayClickIndicator {
    double x = 0;
    double y = 0;
    double progress = 0;
};
struct NativeClickIndicatorPayload {
    double x = 0;
    double y = 0;
    double progress = 0;
};
inline auto const& json_schema(NativeClickIndicatorPayload const*) {
    using platform::json::field;
    static auto const r = platform::json::record<NativeClickIndicatorPayload>(
        "NativeClickIndicatorPayload", field("x", &NativeClickIndicatorPayload::x),
        field("y", &NativeClickIndicatorPayload::y), field("progress", &NativeClickIndicatorPayload::progress));
    return r;
}
void set_click_indicators_for_window(std::string const& label, std::vector<NativeOverlayClickIndicator> list);
std::vector<NativeOverlayClickIndicator> click_indicators_for_window(std::string const& label);

// One ring of the click container (container coordinates, origin bottom-left).
struct RingGeometry {
    Point centre;
    double radius = 0;
    double border_width = 0;
    double opacity = 0;
};
RingGeometry click_ring_geometry(NativeOverlayClickIndicator const& indicator, double width, double height);

// Manual zoom editor by window label.
struct NativeOverlayManualZoomEditorState {
    bool visible = false;
    std::optional<std::string> sessionId;
    double anchorX = 0.5;
    double anchorY = 0.5;
    double amountPercent = 100;
    bool dirty = false;
};
enum class ManualZoomDragTarget { Slider, Focus };

// Anchors clamped to 0..1 (0.5 when not finite); amountPercent clamped to 100..200 (100 when not
// finite).
NativeOverlayManualZoomEditorState sanitize_manual_zoom_editor_state(NativeOverlayManualZoomEditorState state);
std::optional<NativeOverlayManualZoomEditorState> manual_zoom_editor_state_for_window(std::string const& label);
void set_manual_zoom_editor_state_for_window(std::string const& label, NativeOverlayManualZoomEditorState state);
std::optional<ManualZoomDragTarget> manual_zoom_drag_state(std::string const& label);
void set_manual_zoom_drag_state(std::string const& label, std::optional<ManualZoomDragTarget> target);

struct ManualZoomEditorFrames {
    Rect layout;
    Rect focus;
    Rect track;
    Rect fill;
    Rect thumb;
    Rect apply;
};
// The editor's geometry in a layout rectangle, or none when a side is 1 point or less.
std::optional<ManualZoomEditorFrames> manual_zoom_editor_frames_in(Rect layout,
                                                                   NativeOverlayManualZoomEditorState const& state);

// Geometry.
// The bubble square inside a video rectangle.
Rect compute_bubble_frame_in_view_bounds(Rect rect, std::string const& position, float size, float padding);
// A view-local point on a (possibly zoomed) picture as a normalised source point, or none outside.
std::optional<Point> compute_normalized_focus_point_from_view_local(Rect video_rect, double x, double y,
                                                                    double scale, double anchor_x, double anchor_y);
// Frames of the play/pause button, the expand button and the hover backdrop in a layout frame.
struct ControlLayout {
    Rect play_pause;
    Rect expand;
    Rect backdrop;
};
ControlLayout control_layout_in(Rect target);
// The square that still hits a control when its button is missing (grown by 8).
std::optional<Rect> fallback_hit_square(Rect target, int tag);

// Tests: forgets every per-label record (the registry keyed by host goes with its hosts).
void clear_overlay_label_maps_for_testing();

inline constexpr int kPlayPauseTag = 47001;
inline constexpr int kExpandTag = 47002;
inline constexpr int kApplyTag = 47003;
inline constexpr double kHitSlop = 8;

}  // namespace fendra::native_video_overlay
