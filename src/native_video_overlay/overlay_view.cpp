#include "src/native_video_overlay/overlay_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/guarded.h"
#include "platform/json/document.h"
#include "platform/shell/app.h"

namespace fendra::native_video_overlay {

namespace ui = platform::ui;
using platform::shell::Json;
using ui::Color;
using ui::DisplayLayer;
using ui::VideoGravity;

namespace {

std::uintptr_t window_id_of(ui::WindowHost const* host) { return reinterpret_cast<std::uintptr_t>(host); }

Result<std::shared_ptr<ui::WindowHost>> host_of(OverlayWindow const& window) {
    if (!window.app) return platform::fail("failed to get ns_window: {}", "no application");
    auto host = ui::window_host_for(*window.app, window.label);
    if (!host) return platform::fail("failed to get ns_window: {}", host.error());
    return *host;
}

// Hosts whose close is already observed (the registry entry and the pick go with the window).
platform::Guarded<std::map<std::uintptr_t, bool>>& observed_hosts() {
    static auto* slot = new platform::Guarded<std::map<std::uintptr_t, bool>>;  // never destroyed
    return *slot;
}

struct ButtonText {
    char const* symbol;
    char const* tooltip;
};
ButtonText play_pause_text(bool playing) {
    return playing ? ButtonText{"pause.fill", "Pause playback"} : ButtonText{"play.fill", "Play playback"};
}
ButtonText expand_text(bool expanded) {
    return expanded ? ButtonText{"arrow.up.right.and.arrow.down.left.rectangle.fill", "Restore player"}
                    : ButtonText{"arrow.down.left.and.arrow.up.right.rectangle.fill", "Expand player"};
}

std::shared_ptr<ui::Button> find_button(View& view, int tag) {
    return std::dynamic_pointer_cast<ui::Button>(view.view_with_tag(tag));
}

std::shared_ptr<ui::Button> ensure_overlay_button(FendraVideoOverlayView& view, int tag, ButtonText text) {
    if (auto existing = find_button(view, tag)) return existing;
    auto button = std::make_shared<ui::Button>();
    button->set_tag(tag);
    button->bordered = false;
    button->set_alpha(0);
    button->layer().z = 10;
    button->symbol = text.symbol;
    button->set_tooltip(std::string(text.tooltip));
    button->tint = Color::white(1);
    std::weak_ptr<View> weak = view.weak_from_this();
    button->action = [weak, tag](ui::Button&) {
        auto owner = std::static_pointer_cast<FendraVideoOverlayView>(weak.lock());
        if (!owner) return;
        if (tag == kPlayPauseTag) owner->overlay_play_pause_button_clicked();
        if (tag == kExpandTag) owner->overlay_toggle_button_clicked();
    };
    view.add_subview(button);
    return button;
}

void sync_button(View& view, int tag, ButtonText text) {
    auto button = find_button(view, tag);
    if (!button) return;
    if (button->tooltip() && *button->tooltip() == text.tooltip) return;
    if (ui::has_symbol_glyph(text.symbol)) button->symbol = text.symbol;
    button->set_tooltip(std::string(text.tooltip));
    button->set_needs_display();
}

void log_failure(char const* what, std::string const& error) {
    std::fprintf(stderr, "[native-video-overlay] %s failed: %s\n", what, error.c_str());
}

struct VideoLayers {
    std::shared_ptr<DisplayLayer> base;
    std::shared_ptr<Layer> rgba;
    std::shared_ptr<Layer> clicks;
    std::shared_ptr<DisplayLayer> camera;
};

Result<VideoLayers> ensure_video_layers(View& view) {
    VideoLayers layers{ensure_base_layer(view), ensure_rgba_layer(view),
                       ensure_generic_layer_named(view, kClicksLayer, true, 0.5),
                       ensure_video_display_layer_named(view, kCameraLayer, VideoGravity::ResizeAspectFill, true, 1)};
    if (!layers.base || !layers.camera) return platform::fail("failed to create AVSampleBufferDisplayLayer");
    if (!layers.rgba || !layers.clicks) return platform::fail("failed to create CALayer");
    layers.clicks->masks_to_bounds = true;
    layers.camera->masks_to_bounds = true;
    view.layer().masks_to_bounds = false;
    return layers;
}

void style_video_layer(Layer& layer) {
    layer.corner_radius = 8;
    layer.masks_to_bounds = true;
    layer.border_color = Color{0.4, 0.4, 0.4, 0.6};
    layer.border_width = 1;
}

std::optional<Rect> video_rect_for(View& view, std::optional<std::string> const& label) {
    if (!label) return std::nullopt;
    auto zoom = zoom_state_for_window(*label);
    if (!zoom || zoom->videoWidth <= 0 || zoom->videoHeight <= 0) return std::nullopt;
    return ui::aspect_fit({zoom->videoWidth, zoom->videoHeight}, view.bounds());
}

// The window of a view: the registry's entry for its host.
std::optional<OverlayWindow> overlay_window_for_view(View const& view) {
    auto state = window_state_for_view(view);
    if (!state) return std::nullopt;
    return state->window;
}

}  // namespace

// ---- Registry and view.

std::optional<NativeOverlayWindowState> window_state_for_view(View const& view) {
    auto* host = view.window();
    if (!host) return std::nullopt;
    return overlay_window_state(window_id_of(host));
}

std::optional<std::string> window_label_for_view(View const& view) {
    auto state = window_state_for_view(view);
    if (!state) return std::nullopt;
    return state->label;
}

Result<NativeOverlayWindowState> register_overlay_window_state(OverlayWindow const& window,
                                                               std::optional<bool> expanded,
                                                               std::optional<bool> playing,
                                                               std::optional<bool> ended,
                                                               std::optional<bool> started) {
    auto host = TRY(host_of(window));
    auto registered = store_overlay_window_state(window_id_of(host.get()), window, expanded, playing, ended, started);
    if (registered.collapsed_at_end) {
        Json payload{{"windowLabel", window.label}, {"expanded", false}};
        emit_overlay_event(window, "native-overlay:toggle-expanded", payload, true);
    }
    return registered.state;
}

std::shared_ptr<FendraVideoOverlayView> find_overlay_view(OverlayWindow const& window) {
    auto host = host_of(window);
    if (!host) return nullptr;
    for (auto const& sub : (*host)->content_view().subviews())
        if (auto view = std::dynamic_pointer_cast<FendraVideoOverlayView>(sub)) return view;
    return nullptr;
}

Result<std::shared_ptr<FendraVideoOverlayView>> ensure_overlay_view(OverlayWindow const& window) {
    auto host = TRY(host_of(window));
    auto id = window_id_of(host.get());
    bool first = observed_hosts().with_lock([&](auto& map) { return map.emplace(id, true).second; });
    if (first) {
        // The window's entries go with it: a later window at the same address starts afresh, and
        // an armed pick is disarmed with its monitors.
        std::string label = window.label;
        host->on_close([id, label] {
            clear_focus_pick_monitor(label);
            drop_overlay_window_state(id);
            observed_hosts().with_lock([&](auto& map) { map.erase(id); });
        });
    }
    std::shared_ptr<FendraVideoOverlayView> view;
    for (auto const& sub : host->content_view().subviews())
        if ((view = std::dynamic_pointer_cast<FendraVideoOverlayView>(sub))) break;
    if (!view) view = std::make_shared<FendraVideoOverlayView>();
    host->add_subview_above_all(view);
    (void)register_overlay_window_state(window, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return view;
}

std::shared_ptr<Layer> ensure_generic_layer_named(View& view, std::string const& name, bool hidden, double z) {
    if (auto existing = view.layer().sublayer_named(name)) return existing;
    auto layer = std::make_shared<Layer>(name);
    ui::with_disabled_actions([&] {
        layer->frame = view.bounds();
        layer->z = z;
        layer->hidden = hidden;
    });
    view.layer().add_sublayer(layer);
    return layer;
}

std::shared_ptr<DisplayLayer> ensure_video_display_layer_named(View& view, std::string const& name,
                                                               VideoGravity gravity, bool hidden, double z) {
    if (auto existing = view.layer().sublayer_named(name)) return std::dynamic_pointer_cast<DisplayLayer>(existing);
    auto layer = std::make_shared<DisplayLayer>(name);
    layer->gravity = gravity;
    ui::with_disabled_actions([&] {
        layer->frame = view.bounds();
        layer->z = z;
        layer->hidden = hidden;
    });
    view.layer().add_sublayer(layer);
    return layer;
}

std::shared_ptr<DisplayLayer> ensure_base_layer(View& view) {
    auto layer = ensure_video_display_layer_named(view, kBaseLayer, VideoGravity::ResizeAspect, false, 0);
    if (layer) style_video_layer(*layer);
    return layer;
}

std::shared_ptr<Layer> ensure_rgba_layer(View& view) {
    auto layer = ensure_generic_layer_named(view, kRgbaLayer, true, 0.25);
    style_video_layer(*layer);
    return layer;
}

Rect get_target_layout_frame(View& view) {
    auto state = window_state_for_view(view);
    if (state && state->expanded) {
        for (auto const& layer : view.layer().sublayers()) {
            if (layer->name != kBaseLayer && layer->name != kRgbaLayer) continue;
            if (!layer->hidden && layer->frame.width > 0 && layer->frame.height > 0) return layer->frame;
        }
    }
    return view.bounds();
}

void sync_overlay_layout(View& view) {
    auto layout = control_layout_in(get_target_layout_frame(view));
    auto play = find_button(view, kPlayPauseTag);
    auto expand = find_button(view, kExpandTag);
    if (play && expand) {
        ui::with_disabled_actions([&] { play->set_frame(layout.play_pause); });
        ui::with_disabled_actions([&] { expand->set_frame(layout.expand); });
    }
    auto backdrop = ensure_generic_layer_named(view, kHoverBackdropLayer, false, 8);
    ui::with_disabled_actions([&] { backdrop->frame = layout.backdrop; });
    view.set_needs_display();
}

void apply_shadow_to_view(View& view, bool expanded) {
    auto& layer = view.layer();
    layer.shadow_color = Color::black(expanded ? 0.45 : 0.25);
    layer.shadow_opacity = 1;
    layer.shadow_radius = expanded ? 16 : 6;
    layer.shadow_offset = {0, expanded ? -8.0 : -2.0};
}

// ---- Placement.

Result<void> macos_native_video_overlay_set_rect(OverlayWindow const& window, SetRectArgs const& args) {
    auto view = TRY(ensure_overlay_view(window));
    auto registered = register_overlay_window_state(window, args.expanded, args.playing, args.is_ended,
                                                    args.has_started);
    bool E = registered ? registered->expanded : args.expanded;
    bool P = registered ? registered->playing : false;
    auto host = TRY(host_of(window));
    host->add_subview_above_all(view);

    // The page's rectangle is measured from the viewport's top-left; the view is not flipped.
    Rect L = host->content_layout_rect();
    double W = std::max(args.width, 1.0), H = std::max(args.height, 1.0);
    double X = std::max(std::max(args.x, 0.0) + L.x, 0.0);
    double Y = std::max(L.y + std::max(L.height, 1.0) - std::max(args.y, 0.0) - H, 0.0);
    ui::with_disabled_actions([&] {
        view->set_frame({X, Y, W, H});
        view->set_hidden(!args.visible);
    });

    auto backdrop = ensure_generic_layer_named(*view, kHoverBackdropLayer, false, 8);
    if (backdrop->corner_radius == 0) {
        backdrop->corner_radius = 16;
        backdrop->masks_to_bounds = true;
        backdrop->background = Color::black(0.5);
        ui::with_disabled_actions([&] { backdrop->set_opacity(0); });
    }
    ensure_overlay_button(*view, kPlayPauseTag, play_pause_text(P));
    sync_overlay_play_pause_button(*view, P);
    ensure_overlay_button(*view, kExpandTag, expand_text(E));
    sync_overlay_expand_button(*view, E);

    std::optional<double> S;
    if (std::isfinite(args.device_pixel_ratio) && args.device_pixel_ratio > 0) S = args.device_pixel_ratio;
    if (S) view->layer().contents_scale = *S;

    Rect V = video_rect_for(*view, window.label).value_or(view->bounds());
    auto base = ensure_base_layer(*view);
    auto rgba = ensure_rgba_layer(*view);
    ui::with_disabled_actions([&] {
        if (base) base->frame = V;
        rgba->frame = V;
    });
    if (S) {
        if (base) base->contents_scale = *S;
        rgba->contents_scale = *S;
    }
    Rect click_frame = base ? base->frame : view->bounds();
    auto clicks = ensure_generic_layer_named(*view, kClicksLayer, true, 0.5);
    clicks->masks_to_bounds = true;
    ui::with_disabled_actions([&] { clicks->frame = click_frame; });
    (void)render_click_indicators(*view, window.label, click_frame);
    if (S) clicks->contents_scale = *S;
    if (auto camera = ensure_video_display_layer_named(*view, kCameraLayer, VideoGravity::ResizeAspectFill, true, 1)) {
        camera->masks_to_bounds = true;
        if (S) camera->contents_scale = *S;
    }
    apply_shadow_to_view(*view, E);
    sync_overlay_layout(*view);
    sync_manual_zoom_editor(*view);
    return {};
}

// ---- Presentation.

Result<void> present_rgba_frame(OverlayWindow const& window, std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint8_t> const& bytes) {
    auto view = TRY(ensure_overlay_view(window));
    auto layers = TRY(ensure_video_layers(*view));
    unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
    if (width == 0 || height == 0 || pixels > (static_cast<unsigned __int128>(1) << 62) - 1)
        return platform::fail("invalid image size");
    auto expected = static_cast<std::uint64_t>(pixels) * 4;
    if (bytes.size() != expected)
        return platform::fail("unexpected rgba buffer size: got {} expected {}", bytes.size(), expected);
    auto image = platform::media::Image::create(platform::media::PixelFormat::Rgba, static_cast<int>(width),
                                                static_cast<int>(height));
    if (!image) return platform::fail("invalid image size");
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(image->plane(0) + static_cast<std::size_t>(y) * image->stride(0),
                    bytes.data() + static_cast<std::size_t>(y) * width * 4, static_cast<std::size_t>(width) * 4);
    auto shared = std::make_shared<platform::media::Image const>(std::move(*image));
    Rect V = ui::aspect_fit({static_cast<double>(width), static_cast<double>(height)}, view->bounds());
    ui::with_disabled_actions([&] {
        layers.base->flush_and_remove_image();
        layers.base->hidden = true;
        layers.camera->flush_and_remove_image();
        layers.camera->hidden = true;
        layers.clicks->remove_all_sublayers();
        layers.clicks->hidden = true;
        layers.rgba->frame = V;
        layers.rgba->hidden = false;
    });
    layers.rgba->contents = std::move(shared);
    sync_overlay_layout(*view);
    return {};
}

Result<void> present_cv_pixel_buffers(OverlayWindow const& window, std::optional<OverlayPixelBuffer> base,
                                      std::uint64_t base_ms, std::optional<OverlayPixelBuffer> camera,
                                      std::optional<std::uint64_t> camera_ms, bool show_bubble, float bubble_size,
                                      float bubble_padding, std::string const& position) {
    if (!base || !base->image) return platform::fail("base_pixel_buffer was null");
    auto view = TRY(ensure_overlay_view(window));
    auto layers = TRY(ensure_video_layers(*view));
    if (!layers.base->is_ready_for_more_media_data()) return {};
    if (base->image->format() != platform::media::PixelFormat::Nv12)
        return platform::fail("video format description creation failed with status {}", -12710);
    // The display size is the upright size of the picture.
    double dw = base->image->width(), dh = base->image->height();
    int rotation = ((base->rotation_degrees % 360) + 360) % 360;
    if (rotation == 90 || rotation == 270) std::swap(dw, dh);
    update_zoom_state_video_size(window.label, dw, dh);
    auto zoom = zoom_state_for_window(window.label);
    Size recorded{zoom ? std::max(zoom->videoWidth, 1.0) : 1.0, zoom ? std::max(zoom->videoHeight, 1.0) : 1.0};
    Rect V = ui::aspect_fit(recorded, view->bounds());
    ui::with_disabled_actions([&] {
        layers.rgba->hidden = true;
        layers.rgba->contents.reset();
        layers.clicks->remove_all_sublayers();
        layers.clicks->hidden = true;
        layers.base->hidden = false;
        layers.base->frame = V;
    });
    layers.base->enqueue(base->image, base_ms, rotation);
    if (camera && camera->image && show_bubble) {
        Rect B = compute_bubble_frame_in_view_bounds(V, position, bubble_size, bubble_padding);
        ui::with_disabled_actions([&] {
            layers.camera->frame = B;
            layers.camera->corner_radius = B.width / 2;
            layers.camera->hidden = false;
        });
        if (layers.camera->is_ready_for_more_media_data())
            layers.camera->enqueue(camera->image, camera_ms.value_or(base_ms), camera->rotation_degrees);
    } else {
        ui::with_disabled_actions([&] { layers.camera->hidden = true; });
    }
    view->set_needs_display();
    return {};
}

Result<void> flush(OverlayWindow const& window) {
    auto view = TRY(ensure_overlay_view(window));
    auto layers = TRY(ensure_video_layers(*view));
    reset_zoom_state_video_size(window.label);
    ui::with_disabled_actions([&] {
        layers.base->flush_and_remove_image();
        layers.base->hidden = false;
        layers.rgba->contents.reset();
        layers.rgba->hidden = true;
        layers.clicks->remove_all_sublayers();
        layers.clicks->hidden = true;
        layers.camera->flush_and_remove_image();
        layers.camera->hidden = true;
    });
    view->set_needs_display();
    return {};
}

Result<void> macos_native_video_overlay_present_rgba_to_window(OverlayWindow const& window, std::uint32_t width,
                                                               std::uint32_t height, std::vector<std::uint8_t> bytes) {
    auto posted = window.app->run_on_main_thread(
        [window, width, height, frame = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))] {
            if (auto done = present_rgba_frame(window, width, height, *frame); !done)
                log_failure("present_rgba_frame", done.error());
        });
    if (!posted) return platform::fail("run_on_main_thread failed: {}", posted.error());
    return {};
}

Result<void> macos_native_video_overlay_present_cv_pixel_buffers_raw_to_window(
    OverlayWindow const& window, OverlayPixelBuffer base, std::uint64_t base_ms, std::optional<OverlayPixelBuffer> camera,
    std::optional<std::uint64_t> camera_ms, bool show_bubble, float bubble_size, float bubble_padding,
    std::string position) {
    // The buffers are shared pointers owned by the closure: released on every path, also when the
    // closure is never run.
    auto posted = window.app->run_on_main_thread([=] {
        if (auto done = present_cv_pixel_buffers(window, base, base_ms, camera, camera_ms, show_bubble, bubble_size,
                                                 bubble_padding, position);
            !done)
            log_failure("present_cv_pixel_buffers", done.error());
    });
    if (!posted) return platform::fail("run_on_main_thread failed: {}", posted.error());
    return {};
}

Result<void> macos_native_video_overlay_flush_to_window(OverlayWindow const& window) {
    auto posted = window.app->run_on_main_thread([window] {
        if (auto done = flush(window); !done) log_failure("flush", done.error());
    });
    if (!posted) return platform::fail("run_on_main_thread failed: {}", posted.error());
    return {};
}

// ---- Controls.

void sync_overlay_play_pause_button(View& view, bool playing) { sync_button(view, kPlayPauseTag, play_pause_text(playing)); }
void sync_overlay_expand_button(View& view, bool expanded) { sync_button(view, kExpandTag, expand_text(expanded)); }

bool overlay_button_hit_contains_point(View& view, int tag, Point point) {
    if (auto button = view.view_with_tag(tag); button && button->frame().grown(kHitSlop).contains(point)) return true;
    auto fallback = fallback_hit_square(get_target_layout_frame(view), tag);
    return fallback && fallback->contains(point);
}

std::optional<int> overlay_button_tag_at_point(View& view, Point point) {
    if (overlay_button_hit_contains_point(view, kPlayPauseTag, point)) return kPlayPauseTag;
    if (overlay_button_hit_contains_point(view, kExpandTag, point)) return kExpandTag;
    if (auto label = window_label_for_view(view)) {
        auto editor = manual_zoom_editor_state_for_window(*label);
        auto apply = view.view_with_tag(kApplyTag);
        if (editor && editor->visible && editor->dirty && apply && apply->frame().grown(kHitSlop).contains(point))
            return kApplyTag;
    }
    return std::nullopt;
}

std::vector<FendraVideoOverlayView::Region> FendraVideoOverlayView::click_regions() const {
    std::vector<Region> regions;
    if (hidden()) return regions;
    auto& self = const_cast<FendraVideoOverlayView&>(*this);
    auto label = window_label_for_view(*this);
    std::optional<NativeOverlayManualZoomEditorState> editor;
    if (label) editor = manual_zoom_editor_state_for_window(*label);
    if (editor && editor->visible) {
        if (auto frames = manual_zoom_editor_frames(self, *editor)) {
            regions.push_back({frames->layout, &self});
            regions.push_back({frames->track.grown(kHitSlop), &self});
            regions.push_back({frames->thumb.grown(kHitSlop), &self});
            if (editor->dirty) regions.push_back({frames->apply.grown(kHitSlop), &self});
        }
    }
    // The controls in the order overlay_button_tag_at_point tries them; a region whose button is
    // missing is left out, so a click never goes to a missing button.
    Rect target = get_target_layout_frame(self);
    for (int tag : {kPlayPauseTag, kExpandTag}) {
        auto button = view_with_tag(tag);
        if (!button) continue;
        regions.push_back({button->frame().grown(kHitSlop), button.get()});
        if (auto fallback = fallback_hit_square(target, tag)) regions.push_back({*fallback, button.get()});
    }
    if (editor && editor->visible && editor->dirty)
        if (auto apply = view_with_tag(kApplyTag)) regions.push_back({apply->frame().grown(kHitSlop), apply.get()});
    return regions;
}

View* FendraVideoOverlayView::hit_test(Point point_in_superview) {
    Point p{point_in_superview.x - frame().x, point_in_superview.y - frame().y};
    for (auto const& region : click_regions())
        if (region.rect.contains(p)) return region.target;
    return nullptr;
}

std::vector<Rect> FendraVideoOverlayView::hit_regions() const {
    std::vector<Rect> rects;
    for (auto const& region : click_regions()) rects.push_back(region.rect);
    return rects;
}

void update_overlay_controls_visibility(View& view, bool pointer_inside, std::optional<Point> point) {
    (void)point;
    auto backdrop = ensure_generic_layer_named(view, kHoverBackdropLayer, false, 8);
    auto play = find_button(view, kPlayPauseTag);
    auto expand = find_button(view, kExpandTag);
    if (!backdrop || !play || !expand) return;
    auto state = window_state_for_view(view);
    auto editor = state ? manual_zoom_editor_state_for_window(state->label) : std::nullopt;
    if (editor && editor->visible) {
        ui::with_disabled_actions([&] { backdrop->set_opacity(0); });
        play->set_hidden(true);
        expand->set_hidden(true);
        view.set_needs_display();
        return;
    }
    bool pinned = !state || state->ended || !state->started || !state->playing;
    double A = (pointer_inside || pinned) ? 1 : 0;
    if (view.hidden()) A = 0;
    backdrop->hidden = false;
    play->set_hidden(false);
    expand->set_hidden(false);
    ui::with_disabled_actions([&] { backdrop->background = Color::black(pinned ? 1 : 0.5); });
    ui::Transaction::begin();
    ui::Transaction::set_animation_duration(0.2);
    backdrop->set_opacity(A);
    play->set_alpha(A);
    expand->set_alpha(A);
    ui::Transaction::commit();
    sync_overlay_play_pause_button(view, state && state->playing);
    sync_overlay_expand_button(view, state && state->expanded);
    view.set_needs_display();
}

namespace {

void record_mouse_move_for_view(FendraVideoOverlayView& view) {
    auto* host = view.window();
    if (!host) return;
    if (view.idle_perform) host->cancel_perform(view.idle_perform);
    std::weak_ptr<View> weak = view.weak_from_this();
    view.idle_perform = host->perform_after(2.5, [weak] {
        if (auto owner = std::static_pointer_cast<FendraVideoOverlayView>(weak.lock())) {
            owner->idle_perform = 0;
            owner->hide_controls_timeout_reached();
        }
    });
}

}  // namespace

void FendraVideoOverlayView::hide_controls_timeout_reached() {
    auto state = window_state_for_view(*this);
    if (!state || !state->playing || !state->started || state->ended) return;
    if (auto* host = window()) host->hide_cursor_until_mouse_moves();
    update_overlay_controls_visibility(*this, false, std::nullopt);
}

void FendraVideoOverlayView::update_tracking_areas() { set_tracking_area(bounds()); }

void FendraVideoOverlayView::mouse_entered(MouseEvent const& event) {
    record_mouse_move_for_view(*this);
    update_overlay_controls_visibility(*this, true, convert_from_window(event.location_in_window));
}

void FendraVideoOverlayView::mouse_moved(MouseEvent const& event) {
    if (event.delta_x == 0 && event.delta_y == 0) return;
    record_mouse_move_for_view(*this);
    update_overlay_controls_visibility(*this, true, convert_from_window(event.location_in_window));
}

void FendraVideoOverlayView::mouse_exited(MouseEvent const&) {
    if (auto* host = window()) {
        Point p = convert_from_window(host->screen_to_window(host->pointer_screen_position()));
        if (bounds().contains(p)) return;
    }
    update_overlay_controls_visibility(*this, false, std::nullopt);
}

void FendraVideoOverlayView::mouse_down(MouseEvent const& event) {
    record_mouse_move_for_view(*this);
    Point p = convert_from_window(event.location_in_window);
    auto window = overlay_window_for_view(*this);
    if (window) {
        auto editor = manual_zoom_editor_state_for_window(window->label);
        auto frames = editor && editor->visible ? manual_zoom_editor_frames(*this, *editor) : std::nullopt;
        if (editor && frames) {
            if (editor->dirty && frames->apply.grown(kHitSlop).contains(p)) {
                manual_zoom_apply_button_clicked();
                return;
            }
            std::optional<ManualZoomDragTarget> target;
            if (frames->thumb.grown(kHitSlop).contains(p) || frames->track.grown(kHitSlop).contains(p))
                target = ManualZoomDragTarget::Slider;
            else if (frames->layout.contains(p))
                target = ManualZoomDragTarget::Focus;
            if (target) {
                if (update_manual_zoom_from_point(*window, *editor, *frames, *target, p.x, p.y)) {
                    set_manual_zoom_editor_state_for_window(window->label, *editor);
                    set_manual_zoom_drag_state(window->label, target);
                    sync_manual_zoom_editor(*this);
                }
                return;
            }
        }
    }
    update_overlay_controls_visibility(*this, true, p);
    auto tag = overlay_button_tag_at_point(*this, p);
    if (tag == kApplyTag) manual_zoom_apply_button_clicked();
    if (tag == kExpandTag) overlay_toggle_button_clicked();
    if (tag == kPlayPauseTag) overlay_play_pause_button_clicked();
}

void FendraVideoOverlayView::mouse_dragged(MouseEvent const& event) {
    auto window = overlay_window_for_view(*this);
    if (!window) return;
    auto target = manual_zoom_drag_state(window->label);
    if (!target) return;
    auto editor = manual_zoom_editor_state_for_window(window->label);
    if (!editor) return;
    auto frames = manual_zoom_editor_frames(*this, *editor);
    if (!frames) return;
    Point p = convert_from_window(event.location_in_window);
    if (update_manual_zoom_from_point(*window, *editor, *frames, *target, p.x, p.y)) {
        set_manual_zoom_editor_state_for_window(window->label, *editor);
        sync_manual_zoom_editor(*this);
    }
}

void FendraVideoOverlayView::mouse_up(MouseEvent const&) {
    if (auto label = window_label_for_view(*this)) set_manual_zoom_drag_state(*label, std::nullopt);
}

void FendraVideoOverlayView::overlay_toggle_button_clicked() {
    auto* host = window();
    if (!host) return;
    bool changed = false;
    NativeOverlayWindowState copy;
    update_overlay_window_state(window_id_of(host), [&](NativeOverlayWindowState& s) {
        if (!s.ended) {
            s.expanded = !s.expanded;
            changed = true;
        } else if (s.expanded) {
            s.expanded = false;
            changed = true;
        }
        copy = s;
    });
    if (!changed) return;
    sync_overlay_expand_button(*this, copy.expanded);
    apply_shadow_to_view(*this, copy.expanded);
    sync_overlay_layout(*this);
    emit_overlay_event(copy.window, "native-overlay:toggle-expanded",
                       Json{{"windowLabel", copy.label}, {"expanded", copy.expanded}}, true);
}

void FendraVideoOverlayView::overlay_play_pause_button_clicked() {
    auto* host = window();
    if (!host) return;
    NativeOverlayWindowState copy;
    bool found = update_overlay_window_state(window_id_of(host), [&](NativeOverlayWindowState& s) {
        s.playing = !s.playing;
        if (s.playing) {
            s.ended = false;
            s.started = true;
        }
        copy = s;
    });
    if (!found) return;
    sync_overlay_play_pause_button(*this, copy.playing);
    emit_overlay_event(copy.window, "native-overlay:toggle-playback",
                       Json{{"windowLabel", copy.label}, {"playing", copy.playing}}, true);
}

std::string overlay_event_script(std::string const& name, Json const& payload) {
    auto name_json = platform::json::dump(Json(name), platform::json::Style::Compact).value_or("\"\"");
    auto payload_json = platform::json::dump(payload, platform::json::Style::Compact).value_or("null");
    return "window.dispatchEvent(new CustomEvent(" + name_json + ", { detail: " + payload_json + " }));";
}

void emit_overlay_event(OverlayWindow const& window, std::string const& name, Json const& payload, bool to_page) {
    if (!window.app) return;
    window.app->emit(name, payload);
    if (to_page) (void)window.app->eval(window.label, overlay_event_script(name, payload));
}

// ---- Zoom state, rings, debug.

Result<void> render_click_indicators(View& view, std::string const& label, Rect frame) {
    auto container = ensure_generic_layer_named(view, kClicksLayer, true, 0.5);
    if (!container) return platform::fail("failed to create CALayer");
    auto list = click_indicators_for_window(label);
    ui::with_disabled_actions([&] {
        container->frame = frame;
        container->remove_all_sublayers();
        container->hidden = list.empty();
        for (auto const& indicator : list) {
            auto ring = click_ring_geometry(indicator, frame.width, frame.height);
            auto layer = std::make_shared<Layer>();
            layer->frame = {ring.centre.x - ring.radius, ring.centre.y - ring.radius, 2 * ring.radius, 2 * ring.radius};
            layer->corner_radius = ring.radius;
            layer->border_width = ring.border_width;
            layer->border_color = Color::white(ring.opacity);
            layer->shadow_color = Color::black(0.35 * ring.opacity);
            layer->shadow_opacity = 0.45 * ring.opacity;
            layer->shadow_radius = 1.5;
            layer->shadow_offset = {0, 0};
            container->add_sublayer(layer);
        }
    });
    view.set_needs_display();
    return {};
}

void set_overlay_debug_background(View& view, bool enabled) {
    auto& layer = view.layer();
    if (enabled) {
        layer.corner_radius = 8;
        layer.masks_to_bounds = true;
        layer.background = Color{0.18, 0.13, 0.35, 0.22};
    } else {
        layer.background.reset();
    }
    view.set_needs_display();
}

// ---- Focus pick.

namespace {

struct FocusPick {
    std::weak_ptr<ui::WindowHost> host;
    std::optional<std::uint64_t> global_monitor;
    std::optional<std::uint64_t> local_monitor;
};

platform::Guarded<std::map<std::string, FocusPick>>& overlay_focus_pick_slot() {
    static auto* slot = new platform::Guarded<std::map<std::string, FocusPick>>;  // never destroyed
    return *slot;
}

}  // namespace

void clear_focus_pick_monitor(std::string const& label) {
    overlay_focus_pick_slot().with_lock([&](auto& map) {
        auto it = map.find(label);
        if (it == map.end()) return;
        if (auto host = it->second.host.lock()) {
            if (it->second.local_monitor) host->remove_monitor(*it->second.local_monitor);
            if (it->second.global_monitor) host->remove_monitor(*it->second.global_monitor);
        }
        map.erase(it);
    });
}

bool focus_pick_armed(std::string const& label) {
    return overlay_focus_pick_slot().with_lock([&](auto& map) { return map.contains(label); });
}

Result<void> begin_zoom_focus_pick(OverlayWindow const& window) {
    auto view = TRY(ensure_overlay_view(window));
    clear_focus_pick_monitor(window.label);
    auto host = TRY(host_of(window));
    // The global monitor sees presses in other applications' windows (over the picture when the
    // overlay lies beneath them), the local one presses in this window.
    std::weak_ptr<FendraVideoOverlayView> weak = view;
    std::string label = window.label;
    auto handler = [window, label, weak](MouseEvent const&) { handle_focus_pick_mouse_down(window, label, weak); };
    // A local monitor always installs, so the pick never fails for want of monitors; without a
    // global one it sees this window's presses only.
    auto global = host->add_global_mouse_down_monitor(handler);
    auto local = host->add_local_mouse_down_monitor(handler);
    overlay_focus_pick_slot().with_lock([&](auto& map) { map[window.label] = FocusPick{host, global, local}; });
    return {};
}

void handle_focus_pick_mouse_down(OverlayWindow const& window, std::string const& label,
                                  std::weak_ptr<FendraVideoOverlayView> const& weak) {
    auto view = weak.lock();
    if (!view) return;
    auto zoom = zoom_state_for_window(label).value_or(NativeOverlayZoomState{});
    auto host = host_of(window);
    if (!host) return;
    Point screen = (*host)->pointer_screen_position();
    Point local = view->convert_from_window((*host)->screen_to_window(screen));
    Rect bounds = view->bounds();
    if (zoom.videoWidth <= 0 || zoom.videoHeight <= 0) return;
    Rect picture = ui::aspect_fit({zoom.videoWidth, zoom.videoHeight}, bounds);
    double scale = zoom.enabled && std::isfinite(zoom.amount) ? std::max(zoom.amount, 1.0) : 1.0;
    auto point = compute_normalized_focus_point_from_view_local(picture, local.x, local.y, scale, zoom.anchorX,
                                                                zoom.anchorY);
    if (!point) return;
    clear_focus_pick_monitor(label);
    emit_overlay_event(window, "zoom-effect:focusPointPicked",
                       Json{{"windowLabel", label}, {"anchorX", point->x}, {"anchorY", point->y}}, false);
}

// ---- Manual zoom editor.

std::optional<ManualZoomEditorFrames> manual_zoom_editor_frames(View& view,
                                                                NativeOverlayManualZoomEditorState const& state) {
    if (!state.visible) return std::nullopt;
    return manual_zoom_editor_frames_in(get_target_layout_frame(view), state);
}

bool update_manual_zoom_from_point(OverlayWindow const& window, NativeOverlayManualZoomEditorState& state,
                                   ManualZoomEditorFrames const& frames, ManualZoomDragTarget target, double x,
                                   double y) {
    state = sanitize_manual_zoom_editor_state(state);
    if (target == ManualZoomDragTarget::Slider) {
        double A = frames.track.height;
        double t = std::clamp((y - frames.track.y) / A, 0.0, 1.0);
        state.amountPercent = 100 + 100 * t;
    } else {
        double s = std::max(state.amountPercent / 100, 1.0);
        auto point = compute_normalized_focus_point_from_view_local(frames.layout, x, y, s, state.anchorX, state.anchorY);
        if (!point) return false;
        state.anchorX = point->x;
        state.anchorY = point->y;
    }
    state.dirty = true;
    state = sanitize_manual_zoom_editor_state(state);
    Json session = state.sessionId ? Json(*state.sessionId) : Json(nullptr);
    emit_overlay_event(window, "native-overlay:manual-zoom-draft-changed",
                       Json{{"windowLabel", window.label},
                            {"sessionId", session},
                            {"anchorX", state.anchorX},
                            {"anchorY", state.anchorY},
                            {"amountPercent", state.amountPercent}},
                       true);
    return true;
}

void FendraVideoOverlayView::manual_zoom_apply_button_clicked() {
    auto window = overlay_window_for_view(*this);
    if (!window) return;
    auto state = manual_zoom_editor_state_for_window(window->label);
    if (!state || !state->visible || !state->dirty) return;
    Json session = state->sessionId ? Json(*state->sessionId) : Json(nullptr);
    emit_overlay_event(*window, "native-overlay:manual-zoom-apply",
                       Json{{"windowLabel", window->label}, {"sessionId", session}}, true);
}

void sync_manual_zoom_editor(View& view) {
    auto label = window_label_for_view(view);
    std::optional<NativeOverlayManualZoomEditorState> state;
    if (label) state = manual_zoom_editor_state_for_window(*label);
    struct Style {
        char const* name;
        double z;
        double radius;
        Color background;
        double border;
        double shadow_opacity;
        double shadow_dy;
    };
    static Style const styles[] = {
        {"fendraManualZoomFocus", 20, 12, {0.19, 0.52, 1.0, 0.5}, 4, 0.5, -2},
        {"fendraManualZoomSliderTrack", 19, 3, {1, 1, 1, 0.25}, 0, 0.3, -1},
        {"fendraManualZoomSliderFill", 19.5, 3, {0.19, 0.52, 1.0, 0.9}, 0, 0, 0},
        {"fendraManualZoomSliderThumb", 20, 9, {1, 1, 1, 1}, 0, 0.5, -2},
    };
    std::shared_ptr<Layer> layers[4];
    for (int i = 0; i < 4; ++i) {
        layers[i] = ensure_generic_layer_named(view, styles[i].name, true, styles[i].z);
        layers[i]->masks_to_bounds = false;
    }
    auto apply = find_button(view, kApplyTag);
    if (!apply) {
        apply = std::make_shared<ui::Button>();
        apply->set_tag(kApplyTag);
        apply->bordered = false;
        apply->set_hidden(true);
        apply->set_alpha(1);
        apply->title = "Apply";
        auto& l = apply->layer();
        l.background = Color{0.11, 0.47, 0.95, 0.96};
        l.corner_radius = 10;
        l.border_color = Color::white(1);
        l.border_width = 1.5;
        l.shadow_color = Color::black(1);
        l.shadow_opacity = 0.5;
        l.shadow_radius = 4;
        l.shadow_offset = {0, -2};
        l.z = 30;
        apply->tint = Color::white(1);
        std::weak_ptr<View> weak = view.weak_from_this();
        apply->action = [weak](ui::Button&) {
            if (auto owner = std::static_pointer_cast<FendraVideoOverlayView>(weak.lock()))
                owner->manual_zoom_apply_button_clicked();
        };
        view.add_subview(apply);
    }
    auto frames = state ? manual_zoom_editor_frames(view, *state) : std::nullopt;
    if (frames) {
        Rect rects[4] = {frames->focus, frames->track, frames->fill, frames->thumb};
        ui::with_disabled_actions([&] {
            for (int i = 0; i < 4; ++i) {
                auto& l = *layers[i];
                l.hidden = false;
                l.frame = rects[i];
                l.corner_radius = styles[i].radius;
                l.background = styles[i].background;
                l.border_width = styles[i].border;
                l.border_color = Color::white(1);
                l.shadow_color = Color::black(1);
                l.shadow_opacity = styles[i].shadow_opacity;
                l.shadow_radius = 4;
                l.shadow_offset = {0, styles[i].shadow_dy};
            }
            apply->set_frame(frames->apply);
            apply->set_hidden(!state->dirty);
        });
    } else {
        ui::with_disabled_actions([&] {
            for (auto& l : layers) l->hidden = true;
            apply->set_hidden(true);
        });
    }
    view.set_needs_display();
}

Result<void> set_manual_zoom_editor(OverlayWindow const& window, NativeOverlayManualZoomEditorState state) {
    auto view = TRY(ensure_overlay_view(window));
    set_manual_zoom_editor_state_for_window(window.label, state);
    if (!state.visible) set_manual_zoom_drag_state(window.label, std::nullopt);
    sync_manual_zoom_editor(*view);
    update_overlay_controls_visibility(*view, false, std::nullopt);
    return {};
}

}  // namespace fendra::native_video_overlay
