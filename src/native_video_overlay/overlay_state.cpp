#include "src/native_video_overlay/overlay_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/base/guarded.h"
#include "platform/base/text.h"

namespace fendra::native_video_overlay {

namespace {

platform::Guarded<std::map<std::uintptr_t, NativeOverlayWindowState>>& overlay_window_state_slot() {
    static auto* slot = new platform::Guarded<std::map<std::uintptr_t, NativeOverlayWindowState>>;  // never destroyed
    return *slot;
}
platform::Guarded<std::map<std::string, NativeOverlayZoomState>>& overlay_zoom_state_slot() {
    static auto* slot = new platform::Guarded<std::map<std::string, NativeOverlayZoomState>>;  // never destroyed
    return *slot;
}
platform::Guarded<std::map<std::string, std::vector<NativeOverlayClickIndicator>>>& overlay_click_state_slot() {
    static auto* slot = new platform::Guarded<std::map<std::string, std::vector<NativeOverlayClickIndicator>>>;  // never destroyed
    return *slot;
}
platform::Guarded<std::map<std::string, NativeOverlayManualZoomEditorState>>& manual_zoom_editor_slot() {
    static auto* slot = new platform::Guarded<std::map<std::string, NativeOverlayManualZoomEditorState>>;  // never destroyed
    return *slot;
}
platform::Guarded<std::map<std::string, ManualZoomDragTarget>>& manual_zoom_drag_slot() {
    static auto* slot = new platform::Guarded<std::map<std::string, ManualZoomDragTarget>>;  // never destroyed
    return *slot;
}

double clamp01_or(double v, double fallback) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : fallback; }

}  // namespace

std::optional<NativeOverlayWindowState> overlay_window_state(std::uintptr_t window_id) {
    return overlay_window_state_slot().with_lock([&](auto& map) -> std::optional<NativeOverlayWindowState> {
        auto it = map.find(window_id);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

RegisteredState store_overlay_window_state(std::uintptr_t window_id, OverlayWindow const& window,
                                           std::optional<bool> expanded, std::optional<bool> playing,
                                           std::optional<bool> ended, std::optional<bool> started) {
    return overlay_window_state_slot().with_lock([&](auto& map) {
        auto it = map.find(window_id);
        bool has = it != map.end();
        bool e = expanded.value_or(has ? it->second.expanded : false);
        bool p = playing.value_or(has ? it->second.playing : false);
        bool n = ended.value_or(has ? it->second.ended : false);
        bool s = started.value_or(has ? it->second.started : true);
        NativeOverlayWindowState state{window, window.label, e && !n, p, n, s};
        map[window_id] = state;
        return RegisteredState{state, e && n};
    });
}

bool update_overlay_window_state_erased(std::uintptr_t window_id, void (*fn)(NativeOverlayWindowState&, void*),
                                        void* context) {
    return overlay_window_state_slot().with_lock([&](auto& map) {
        auto it = map.find(window_id);
        if (it == map.end()) return false;
        fn(it->second, context);
        return true;
    });
}

void drop_overlay_window_state(std::uintptr_t window_id) {
    overlay_window_state_slot().with_lock([&](auto& map) { map.erase(window_id); });
}

std::optional<NativeOverlayZoomState> zoom_state_for_window(std::string const& label) {
    return overlay_zoom_state_slot().with_lock([&](auto& map) -> std::optional<NativeOverlayZoomState> {
        auto it = map.find(label);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

void set_zoom_state_for_window(std::string const& label, bool enabled, double amount, double anchor_x,
                               double anchor_y) {
    overlay_zoom_state_slot().with_lock([&](auto& map) {
        auto& state = map[label];
        state.enabled = enabled;
        state.amount = std::isfinite(amount) ? std::max(amount, 1.0) : 1.0;
        state.anchorX = clamp01_or(anchor_x, 0.5);
        state.anchorY = clamp01_or(anchor_y, 0.5);
    });
}

void update_zoom_state_video_size(std::string const& label, double width, double height) {
    overlay_zoom_state_slot().with_lock([&](auto& map) {
        auto& state = map[label];
        double w = std::max(width, 1.0), h = std::max(height, 1.0);
        bool replace = state.videoWidth <= 1 || state.videoHeight <= 1 || w > state.videoWidth ||
                       h > state.videoHeight;
        // A frame of another shape replaces the size even when smaller, so the focus pick and the
        // editor map onto the picture actually shown.
        if (!replace) {
            double stored = state.videoWidth / state.videoHeight, now = w / h;
            replace = std::abs(stored - now) > 0.01 * stored;
        }
        if (replace) {
            state.videoWidth = w;
            state.videoHeight = h;
        }
    });
}

void reset_zoom_state_video_size(std::string const& label) {
    overlay_zoom_state_slot().with_lock([&](auto& map) {
        auto it = map.find(label);
        if (it == map.end()) return;
        it->second.videoWidth = 0;
        it->second.videoHeight = 0;
    });
}

NativeOverlayZoomSnapshot zoom_snapshot_for_window(std::string const& label) {
    auto state = zoom_state_for_window(label);
    if (!state) return {};
    return {state->enabled, state->amount, state->anchorX, state->anchorY};
}

void set_click_indicators_for_window(std::string const& label, std::vector<NativeOverlayClickIndicator> list) {
    for (auto& indicator : list) indicator.progress = std::clamp(indicator.progress, 0.0, 1.0);
    overlay_click_state_slot().with_lock([&](auto& map) { map[label] = std::move(list); });
}

std::vector<NativeOverlayClickIndicator> click_indicators_for_window(std::string const& label) {
    return overlay_click_state_slot().with_lock([&](auto& map) {
        auto it = map.find(label);
        return it == map.end() ? std::vector<NativeOverlayClickIndicator>{} : it->second;
    });
}

RingGeometry click_ring_geometry(NativeOverlayClickIndicator const& indicator, double width, double height) {
    double m = std::max(std::min(width, height), 1.0);
    double p = std::clamp(indicator.progress, 0.0, 1.0);
    return {
        .centre = {indicator.x * width, height - indicator.y * height},
        .radius = std::clamp(0.03 * m + 0.09 * m * p, 10.0, 70.0),
        .border_width = std::clamp(4 - 2 * p, 1.5, 4.0),
        .opacity = std::clamp(0.9 - 0.8 * p, 0.0, 1.0),
    };
}

NativeOverlayManualZoomEditorState sanitize_manual_zoom_editor_state(NativeOverlayManualZoomEditorState state) {
    state.anchorX = clamp01_or(state.anchorX, 0.5);
    state.anchorY = clamp01_or(state.anchorY, 0.5);
    state.amountPercent = std::isfinite(state.amountPercent) ? std::clamp(state.amountPercent, 100.0, 200.0) : 100;
    return state;
}

std::optional<NativeOverlayManualZoomEditorState> manual_zoom_editor_state_for_window(std::string const& label) {
    return manual_zoom_editor_slot().with_lock([&](auto& map) -> std::optional<NativeOverlayManualZoomEditorState> {
        auto it = map.find(label);
        if (it == map.end()) return std::nullopt;
        return sanitize_manual_zoom_editor_state(it->second);
    });
}

void set_manual_zoom_editor_state_for_window(std::string const& label, NativeOverlayManualZoomEditorState state) {
    manual_zoom_editor_slot().with_lock([&](auto& map) { map[label] = sanitize_manual_zoom_editor_state(state); });
}

std::optional<ManualZoomDragTarget> manual_zoom_drag_state(std::string const& label) {
    return manual_zoom_drag_slot().with_lock([&](auto& map) -> std::optional<ManualZoomDragTarget> {
        auto it = map.find(label);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

void set_manual_zoom_drag_state(std::string const& label, std::optional<ManualZoomDragTarget> target) {
    manual_zoom_drag_slot().with_lock([&](auto& map) {
        if (target)
            map[label] = *target;
        else
            map.erase(label);
    });
}

std::optional<ManualZoomEditorFrames> manual_zoom_editor_frames_in(Rect layout,
                                                                   NativeOverlayManualZoomEditorState const& raw) {
    if (layout.width <= 1 || layout.height <= 1) return std::nullopt;
    auto state = sanitize_manual_zoom_editor_state(raw);
    double X = layout.x, Y = layout.y, W = layout.width, H = layout.height;
    double p = state.amountPercent;
    double s = std::max(p / 100, 1.0);
    double fx = state.anchorX * W, fy = (1 - state.anchorY) * H;
    if (s > 1.001) {
        double vw = W / s, vh = H / s;
        double ox = std::clamp(fx - vw / 2, 0.0, std::max(W - vw, 0.0));
        double oy = std::clamp(fy - vh / 2, 0.0, std::max(H - vh, 0.0));
        fx = (fx - ox) * s;
        fy = (fy - oy) * s;
    }
    ManualZoomEditorFrames f;
    f.layout = layout;
    f.focus = {X + fx - 12, Y + fy - 12, 24, 24};
    double A = std::clamp(H - 48, 80.0, 180.0);
    f.track = {X + W - 28, Y + (H - A) / 2, 6, A};
    double ty = f.track.y + A * (p - 100) / 100;
    f.thumb = {f.track.x - 6, ty - 9, 18, 18};
    f.fill = {f.track.x, f.track.y, 6, std::clamp(ty - f.track.y, 0.0, A)};
    f.apply = {X + (W - 96) / 2, Y + 24, 96, 34};
    return f;
}

Rect compute_bubble_frame_in_view_bounds(Rect r, std::string const& position, float size, float padding) {
    double W = std::max(r.width, 1.0), H = std::max(r.height, 1.0);
    float m = static_cast<float>(std::max(std::min(W, H), 2.0));
    float side = std::max(std::round(size * m), 24.0f);
    float pad = std::max(std::round(padding * m), 0.0f);
    std::string text(platform::trim(position));
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool right = text.find("right") != std::string::npos;
    bool bottom = text.find("bottom") != std::string::npos;
    double x = r.x + (right ? std::max(W - side - pad, 0.0) : pad);
    double y = r.y + (bottom ? pad : std::max(H - side - pad, 0.0));
    double s = std::max<double>(side, 1);
    return {x, y, s, s};
}

std::optional<Point> compute_normalized_focus_point_from_view_local(Rect v, double px, double py, double scale,
                                                                    double ax, double ay) {
    double lx = px - v.x, ly = py - v.y;
    if (lx < 0 || ly < 0 || lx > v.width || ly > v.height) return std::nullopt;
    double s = std::isfinite(scale) ? std::max(scale, 1.0) : 1.0;
    double w = v.width, h = v.height;
    double vw = w / s, vh = h / s;
    double cx = (std::isfinite(ax) ? std::clamp(ax, 0.0, 1.0) : 0.5) * w;
    double cy = (std::isfinite(ay) ? 1 - std::clamp(ay, 0.0, 1.0) : 0.5) * h;
    double ox = std::clamp(cx - vw * 0.5, 0.0, std::max(w - vw, 0.0));
    double oy = std::clamp(cy - vh * 0.5, 0.0, std::max(h - vh, 0.0));
    double nx = (lx / s + ox) / w, ny = 1 - (ly / s + oy) / h;
    nx = std::isfinite(nx) ? std::clamp(nx, 0.0, 1.0) : 0.5;
    ny = std::isfinite(ny) ? std::clamp(ny, 0.0, 1.0) : 0.5;
    return Point{nx, ny};
}

ControlLayout control_layout_in(Rect t) {
    double gx = t.x + std::max((t.width - 101.6) / 2, 0.0);
    double gy = t.y + std::max((t.height - 50) / 2, 0.0);
    Rect play{gx, gy + 5.2, 39.6, 39.6};
    Rect expand{gx + 39.6 + 12, gy, 50, 50};
    return {play, expand, platform::ui::union_rect(play, expand).grown(12)};
}

std::optional<Rect> fallback_hit_square(Rect t, int tag) {
    auto layout = control_layout_in(t);
    double gx = layout.play_pause.x, gy = layout.expand.y;
    if (tag == kPlayPauseTag) return Rect{gx - 8, gy + 5.2 - 8, 55.6, 55.6};
    if (tag == kExpandTag) return Rect{gx + 39.6 + 12 - 8, gy - 8, 66, 66};
    return std::nullopt;
}

void clear_overlay_label_maps_for_testing() {
    overlay_zoom_state_slot().with_lock([](auto& map) { map.clear(); });
    overlay_click_state_slot().with_lock([](auto& map) { map.clear(); });
    manual_zoom_editor_slot().with_lock([](auto& map) { map.clear(); });
    manual_zoom_drag_slot().with_lock([](auto& map) { map.clear(); });
}

}  // namespace fendra::native_video_overlay
