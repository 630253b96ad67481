#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/image.h"
#include "platform/shell/app_config.h"
#include "platform/ui/layer.h"
#include "platform/ui/view.h"
#include "platform/ui/window_host.h"
#include "src/native_video_overlay/overlay_state.h"

// The native overlay of a shell window: one view above the web page that shows the preview's
// frames, its own playback controls, click rings, the zoom focus pick and the manual zoom editor.
//
// Thread: main thread for every view and layer function here; the three *_to_window operations
// may be called from any thread and post their work to the main thread.
namespace fendra::native_video_overlay {

using platform::Result;
using platform::ui::Layer;
using platform::ui::MouseEvent;
using platform::ui::View;

inline constexpr char kBaseLayer[] = "fendraVideoBase";
inline constexpr char kRgbaLayer[] = "fendraVideoRgba";
inline constexpr char kClicksLayer[] = "fendraVideoClicks";
inline constexpr char kCameraLayer[] = "fendraVideoCamera";
inline constexpr char kHoverBackdropLayer[] = "fendraOverlayHoverBackdrop";

class FendraVideoOverlayView final : public View {
public:
    View* hit_test(Point point_in_superview) override;
    std::vector<Rect> hit_regions() const override;
    bool accepts_first_mouse() const { return true; }
    bool accepts_first_responder() const { return true; }
    void mouse_down(MouseEvent const& event) override;
    void mouse_dragged(MouseEvent const& event) override;
    void mouse_up(MouseEvent const& event) override;
    void mouse_entered(MouseEvent const& event) override;
    void mouse_exited(MouseEvent const& event) override;
    void mouse_moved(MouseEvent const& event) override;
    void hide_controls_timeout_reached();
    void update_tracking_areas() override;
    void overlay_toggle_button_clicked();
    void overlay_play_pause_button_clicked();
    void manual_zoom_apply_button_clicked();

    // The pending idle-hide perform of the host, 0 when none.
    std::uint64_t idle_perform = 0;

private:
    struct Region {
        Rect rect;
        View* target = nullptr;
    };
    // Where clicks land, in view coordinates, first match wins: the one list behind both the hit
    // test and the input shape.
    std::vector<Region> click_regions() const;
};

// Decoded frame handed to presentation: NV12, with the rotation that turns it upright.
struct OverlayPixelBuffer {
    std::shared_ptr<platform::media::Image const> image;
    std::int32_t rotation_degrees = 0;
};

// View, registry and layers.
Result<std::shared_ptr<FendraVideoOverlayView>> ensure_overlay_view(OverlayWindow const& window);
// The overlay view of a window when it has one (no creation).
std::shared_ptr<FendraVideoOverlayView> find_overlay_view(OverlayWindow const& window);
Result<NativeOverlayWindowState> register_overlay_window_state(OverlayWindow const& window,
                                                               std::optional<bool> expanded,
                                                               std::optional<bool> playing,
                                                               std::optional<bool> ended,
                                                               std::optional<bool> started);
std::optional<std::string> window_label_for_view(View const& view);
std::optional<NativeOverlayWindowState> window_state_for_view(View const& view);
std::shared_ptr<Layer> ensure_generic_layer_named(View& view, std::string const& name, bool hidden, double z);
std::shared_ptr<platform::ui::DisplayLayer> ensure_video_display_layer_named(View& view, std::string const& name,
                                                                             platform::ui::VideoGravity gravity,
                                                                             bool hidden, double z);
std::shared_ptr<platform::ui::DisplayLayer> ensure_base_layer(View& view);
std::shared_ptr<Layer> ensure_rgba_layer(View& view);
Rect get_target_layout_frame(View& view);
void sync_overlay_layout(View& view);
void apply_shadow_to_view(View& view, bool expanded);

// The page's command that places the view.
struct SetRectArgs {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double device_pixel_ratio = 1;
    bool expanded = false;
    bool playing = false;
    bool visible = true;
    std::optional<bool> is_ended;
    std::optional<bool> has_started;
};
Result<void> macos_native_video_overlay_set_rect(OverlayWindow const& window, SetRectArgs const& args);

// Presentation on the main thread.
Result<void> present_rgba_frame(OverlayWindow const& window, std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint8_t> const& bytes);
Result<void> present_cv_pixel_buffers(OverlayWindow const& window, std::optional<OverlayPixelBuffer> base,
                                      std::uint64_t base_ms, std::optional<OverlayPixelBuffer> camera,
                                      std::optional<std::uint64_t> camera_ms, bool show_bubble, float bubble_size,
                                      float bubble_padding, std::string const& position);
Result<void> flush(OverlayWindow const& window);

// Window operations from any thread: each posts its work and returns; only a failed post is an
// error ("run_on_main_thread failed: {}"). Failures on the main thread go to standard error.
Result<void> macos_native_video_overlay_present_rgba_to_window(OverlayWindow const& window, std::uint32_t width,
                                                               std::uint32_t height, std::vector<std::uint8_t> bytes);
Result<void> macos_native_video_overlay_present_cv_pixel_buffers_raw_to_window(
    OverlayWindow const& window, OverlayPixelBuffer base, std::uint64_t base_ms, std::optional<OverlayPixelBuffer> camera,
    std::optional<std::uint64_t> camera_ms, bool show_bubble, float bubble_size, float bubble_padding,
    std::string position);
Result<void> macos_native_video_overlay_flush_to_window(OverlayWindow const& window);

// Controls and events.
void update_overlay_controls_visibility(View& view, bool pointer_inside, std::optional<Point> point);
std::optional<int> overlay_button_tag_at_point(View& view, Point point);
bool overlay_button_hit_contains_point(View& view, int tag, Point point);
void sync_overlay_play_pause_button(View& view, bool playing);
void sync_overlay_expand_button(View& view, bool expanded);
// The page script that dispatches the event into the page, made from JSON texts only.
std::string overlay_event_script(std::string const& name, platform::shell::Json const& payload);
// Emits through the shell, then (when to_page) dispatches into the window's page.
void emit_overlay_event(OverlayWindow const& window, std::string const& name, platform::shell::Json const& payload,
                        bool to_page);

// Zoom state, rings and debug background.
Result<void> render_click_indicators(View& view, std::string const& label, Rect frame);
void set_overlay_debug_background(View& view, bool enabled);

// Focus pick.
Result<void> begin_zoom_focus_pick(OverlayWindow const& window);
void clear_focus_pick_monitor(std::string const& label);
void handle_focus_pick_mouse_down(OverlayWindow const& window, std::string const& label,
                                  std::weak_ptr<FendraVideoOverlayView> const& view);
bool focus_pick_armed(std::string const& label);

// Manual zoom editor.
std::optional<ManualZoomEditorFrames> manual_zoom_editor_frames(View& view,
                                                                NativeOverlayManualZoomEditorState const& state);
bool update_manual_zoom_from_point(OverlayWindow const& window, NativeOverlayManualZoomEditorState& state,
                                   ManualZoomEditorFrames const& frames, ManualZoomDragTarget target, double x,
                                   double y);
void sync_manual_zoom_editor(View& view);
Result<void> set_manual_zoom_editor(OverlayWindow const& window, NativeOverlayManualZoomEditorState state);

}  // namespace fendra::native_video_overlay
