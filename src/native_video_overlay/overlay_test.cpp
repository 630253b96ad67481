#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include "platform/media/rgb_to_nv12.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/testing/on_main.h"
#include "src/commands/command_test_app.h"
#include "src/native_video_overlay/overlay_view.h"

namespace fendra::native_video_overlay {
namespace {

namespace ui = platform::ui;
using commands::testing::CommandTestApp;
using platform::shell::Json;

std::shared_ptr<platform::media::Image const> solid(platform::media::PixelFormat format, int w, int h,
                                                    std::array<std::uint8_t, 3> rgb) {
    auto rgba = platform::media::Image::create(platform::media::PixelFormat::Rgba, w, h).value();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = rgba.plane(0) + static_cast<std::size_t>(y) * rgba.stride(0) + 4 * x;
            p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
        }
    if (format == platform::media::PixelFormat::Rgba) return std::make_shared<platform::media::Image const>(std::move(rgba));
    auto nv12 = platform::media::Image::create(platform::media::PixelFormat::Nv12, w, h).value();
    EXPECT_TRUE(platform::media::rgb_to_nv12(rgba.view(), nv12.view()));
    return std::make_shared<platform::media::Image const>(std::move(nv12));
}

std::vector<std::uint8_t> packed(platform::media::Image const& rgba) {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < rgba.height(); ++y) {
        auto const* row = rgba.plane(0) + static_cast<std::size_t>(y) * rgba.stride(0);
        out.insert(out.end(), row, row + rgba.width() * 4);
    }
    return out;
}

// A headless application with the window "main" (800 x 600) and its overlay host.
class OverlayTest : public ::testing::Test {
protected:
    // Runs fn on the shell's main thread and waits for it.
    template <class Fn>
    auto on_main(Fn fn) {
        return platform::ui::testing::on_main(app->app(), std::move(fn));
    }
    void SetUp() override {
        ui::HeadlessHosts::instance().clear();
        clear_overlay_label_maps_for_testing();
        CommandTestApp::Options options;
        options.on_event = [this](platform::shell::EmittedEvent const& e) {
            if (e.name.starts_with("native-overlay:") || e.name.starts_with("zoom-effect:")) {
                std::lock_guard lock(m_mutex);
                m_events.push_back({e.name, e.payload});
            }
        };
        app = CommandTestApp::start("overlay", options).value();
        window = {&app->app(), "main"};
    }
    void TearDown() override {
        on_main([] { ui::HeadlessHosts::instance().clear(); });
        app.reset();
    }

    Json invoke(std::string const& name, Json args) {
        auto answer = app->invoke(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value.dump();
        return answer.value;
    }
    void set_rect(Json extra = Json::object()) {
        Json args{{"x", 0},         {"y", 0},          {"width", 400},   {"height", 300}, {"devicePixelRatio", 1},
                  {"expanded", false}, {"playing", false}, {"visible", true}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        invoke("macos_native_video_overlay_set_rect", args);
    }
    std::shared_ptr<ui::HeadlessWindowHost> host() { return ui::HeadlessHosts::instance().find("main"); }
    std::shared_ptr<FendraVideoOverlayView> view() { return find_overlay_view(window); }
    // A point of the view in window coordinates.
    Point in_window(Point p) {
        auto f = view()->frame();
        return {f.x + p.x, f.y + p.y};
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear_events() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

    std::unique_ptr<CommandTestApp> app;
    OverlayWindow window;

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

TEST_F(OverlayTest, SetRectPlacesTheViewFromTheTopOfTheContentLayoutRect) {
    double const nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y, w, h, dpr;
        Rect layout;
        Rect frame;
        double scale;  // expected contents scale afterwards (the previous one when dpr is refused)
    } const cases[] = {
        {10, 20, 320, 180, 2, {0, 0, 800, 600}, {10, 400, 320, 180}, 2},
        {-5, -7, 100, 50, 0, {0, 0, 800, 600}, {0, 550, 100, 50}, 2},
        {0, 0, 0, 0, -1, {0, 0, 800, 600}, {0, 599, 1, 1}, 2},
        {0, 0, 100, 100, inf, {0, 0, 800, 572}, {0, 472, 100, 100}, 2},
        {30, 10, 100, 100, nan, {5, 0, 800, 572}, {35, 462, 100, 100}, 2},
        {0, 0, 100, 100, 1.5, {0, 0, 800, 600}, {0, 500, 100, 100}, 1.5},
    };
    for (auto const& c : cases) {
        on_main([&] {
            auto h = ui::HeadlessHosts::instance().get_or_create("main", {800, 600});
            h->set_content_layout_rect(c.layout);
            SetRectArgs args{c.x, c.y, c.w, c.h, c.dpr, false, false, true};
            ASSERT_TRUE(macos_native_video_overlay_set_rect(window, args));
        });
        EXPECT_EQ(view()->frame(), c.frame) << c.x << "," << c.y;
        EXPECT_EQ(view()->layer().contents_scale, c.scale);
        auto base = view()->layer().sublayer_named(kBaseLayer);
        EXPECT_EQ(base->frame, view()->bounds());  // no recorded video size: the whole view
    }
    // Through the command: a hidden view takes nothing.
    set_rect({{"visible", false}});
    EXPECT_TRUE(view()->hidden());
    EXPECT_EQ(on_main([&] { return view()->hit_regions().size(); }), 0u);
}

TEST_F(OverlayTest, BubbleSquareAndPositionTexts) {
    struct Case {
        Rect rect;
        std::string position;
        Rect bubble;
    } const cases[] = {
        {{0, 0, 1280, 720}, "bottom-right", {1078, 29, 173, 173}},
        {{10, 20, 1280, 720}, "bottom-right", {1088, 49, 173, 173}},
        {{0, 0, 1280, 720}, "  Bottom-Left ", {29, 29, 173, 173}},
        {{0, 0, 1280, 720}, "right", {1078, 518, 173, 173}},
        {{0, 0, 1280, 720}, "", {29, 518, 173, 173}},
        {{0, 0, 10, 10}, "bottom-right", {0, 0, 24, 24}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(compute_bubble_frame_in_view_bounds(c.rect, c.position, 0.24f, 0.04f), c.bubble) << c.position;
}

TEST_F(OverlayTest, ControlLayoutHitSlopAndPassThrough) {
    auto layout = control_layout_in({0, 0, 400, 300});
    EXPECT_EQ(layout.play_pause, (Rect{149.2, 130.2, 39.6, 39.6}));
    EXPECT_NEAR(layout.expand.x, 200.8, 1e-9);
    EXPECT_EQ(layout.expand.y, 125);
    EXPECT_NEAR(layout.backdrop.width, 125.6, 1e-9);
    EXPECT_NEAR(layout.backdrop.height, 74, 1e-9);
    set_rect();
    EXPECT_EQ(view()->view_with_tag(kPlayPauseTag)->frame(), layout.play_pause);
    EXPECT_EQ(view()->layer().sublayer_named(kHoverBackdropLayer)->frame, layout.backdrop);
    struct Case {
        Point p;
        bool taken;
    } const cases[] = {
        {{149.2 - 8, 150}, true},   {{149.2 - 8.5, 150}, false},  // left of play/pause
        {{225, 125 - 8}, true},     {{225, 125 - 8.5}, false},    // below expand
        {{250.8 + 7.999, 150}, true}, {{250.8 + 8.5, 150}, false},  // right of expand
        {{20, 20}, false},          {{195, 150}, true},           // the video; between the buttons (both slops)
    };
    for (auto const& c : cases) {
        int before = on_main([&] { return host()->page_clicks(); });
        on_main([&] { host()->click(in_window(c.p)); });
        int after = on_main([&] { return host()->page_clicks(); });
        EXPECT_EQ(after == before, c.taken) << c.p.x << "," << c.p.y;
    }
}

TEST_F(OverlayTest, ButtonsFlipStateEmitAndDispatchIntoThePage) {
    set_rect({{"isEnded", true}});
    clear_events();
    // Expand on an ended, collapsed player: nothing.
    on_main([&] { view()->overlay_toggle_button_clicked(); });
    EXPECT_TRUE(events().empty());
    // Play on an ended player: playing, not ended, started; the button shows pause.
    on_main([&] { host()->click(in_window({169, 150})); });
    auto play = std::dynamic_pointer_cast<ui::Button>(view()->view_with_tag(kPlayPauseTag));
    EXPECT_EQ(*play->symbol, "pause.fill");
    EXPECT_EQ(*play->tooltip(), "Pause playback");
    auto state = window_state_for_view(*view()).value();
    EXPECT_TRUE(state.playing && !state.ended && state.started);
    // Expand now toggles: shadow, symbol, event.
    on_main([&] { host()->click(in_window({225, 150})); });
    auto expand = std::dynamic_pointer_cast<ui::Button>(view()->view_with_tag(kExpandTag));
    EXPECT_EQ(*expand->tooltip(), "Restore player");
    EXPECT_EQ(view()->layer().shadow_radius, 16);
    EXPECT_EQ(view()->layer().shadow_offset, (Point{0, -8}));
    EXPECT_EQ(view()->layer().shadow_color.alpha, 0.45);
    auto seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "native-overlay:toggle-playback");
    EXPECT_EQ(seen[0].second, (Json{{"windowLabel", "main"}, {"playing", true}}));
    EXPECT_EQ(seen[1].first, "native-overlay:toggle-expanded");
    EXPECT_EQ(seen[1].second, (Json{{"windowLabel", "main"}, {"expanded", true}}));
    // The page reaches the end while expanded: registration collapses it and tells the page.
    clear_events();
    set_rect({{"expanded", true}, {"isEnded", true}});
    EXPECT_FALSE(window_state_for_view(*view())->expanded);
    EXPECT_EQ(view()->layer().shadow_radius, 6);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].second, (Json{{"windowLabel", "main"}, {"expanded", false}}));

    EXPECT_EQ(overlay_event_script("native-overlay:toggle-expanded", Json{{"windowLabel", "main"}, {"expanded", true}}),
              "window.dispatchEvent(new CustomEvent(\"native-overlay:toggle-expanded\", { detail: "
              "{\"windowLabel\":\"main\",\"expanded\":true} }));");
    // A label cannot leave its JSON string.
    EXPECT_EQ(overlay_event_script("native-overlay:toggle-playback", Json{{"windowLabel", "a\"));x(\"</script>"}}),
              "window.dispatchEvent(new CustomEvent(\"native-overlay:toggle-playback\", { detail: "
              "{\"windowLabel\":\"a\\\"));x(\\\"</script>\"} }));");
}

TEST_F(OverlayTest, ControlsPinFadeAndHideWhenIdle) {
    auto alpha_now = [&] {
        return on_main([&] {
            double now = host()->manual_clock().now();
            auto backdrop = view()->layer().sublayer_named(kHoverBackdropLayer);
            return std::array<double, 3>{view()->view_with_tag(kPlayPauseTag)->presented_alpha(now),
                                         backdrop->presented_opacity(now), backdrop->background->alpha};
        });
    };
    set_rect();  // paused: pinned
    on_main([&] { host()->move_pointer(in_window({50, 50})); });
    on_main([&] { host()->advance(0.2); });
    EXPECT_EQ(alpha_now(), (std::array<double, 3>{1, 1, 1}));
    on_main([&] { host()->advance(3); });
    EXPECT_EQ(alpha_now()[0], 1);  // no idle hide while paused
    EXPECT_FALSE(on_main([&] { return host()->cursor_hidden(); }));

    set_rect({{"playing", true}});
    on_main([&] { host()->move_pointer(in_window({60, 50})); });
    on_main([&] { host()->advance(0.1); });
    auto mid = alpha_now();
    EXPECT_EQ(mid[2], 0.5);
    on_main([&] { host()->advance(2.3); });
    // A move without delta does not restart the timer.
    on_main([&] { host()->move_pointer(in_window({60, 50})); });
    on_main([&] { host()->advance(0.15); });
    EXPECT_TRUE(on_main([&] { return host()->cursor_hidden(); }));
    on_main([&] { host()->advance(0.1); });
    EXPECT_NEAR(alpha_now()[0], 0.25, 0.01);  // fading out over 0.2 s from 2.5 s
    on_main([&] { host()->advance(0.2); });
    EXPECT_EQ(alpha_now()[0], 0);
    // A faded button still takes its click.
    clear_events();
    on_main([&] { host()->click(in_window({169, 150})); });
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].second["playing"], false);

    set_rect({{"playing", true}, {"hasStarted", false}});
    on_main([&] { host()->move_pointer(in_window({70, 50})); });
    on_main([&] { host()->advance(3); });
    EXPECT_EQ(alpha_now()[0], 1);
    // Leaving the view fades the controls when not pinned.
    set_rect({{"playing", true}, {"hasStarted", true}});
    on_main([&] { host()->move_pointer(in_window({80, 50})); });
    on_main([&] { host()->move_pointer({790, 10}); });
    on_main([&] { host()->advance(0.3); });
    EXPECT_EQ(alpha_now()[0], 0);
}

TEST_F(OverlayTest, ZoomStateSanitisingAndVideoSize) {
    EXPECT_EQ(invoke("macos_native_video_overlay_get_zoom_state", Json::object()),
              (Json{{"enabled", false}, {"amount", 0.0}, {"anchorX", 0.0}, {"anchorY", 0.0}}));
    struct Case {
        Json args;
        Json state;
    } const cases[] = {
        {{{"enabled", true}, {"amount", 0.5}, {"anchorX", -0.2}, {"anchorY", 1.7}},
         {{"enabled", true}, {"amount", 1.0}, {"anchorX", 0.0}, {"anchorY", 1.0}}},
        {{{"enabled", false}}, {{"enabled", false}, {"amount", 1.0}, {"anchorX", 0.5}, {"anchorY", 0.5}}},
        {{{"enabled", true}, {"amount", 2.5}, {"anchorX", 0.25}, {"anchorY", 0.75}},
         {{"enabled", true}, {"amount", 2.5}, {"anchorX", 0.25}, {"anchorY", 0.75}}},
    };
    for (auto const& c : cases) {
        invoke("macos_native_video_overlay_set_zoom_effect", c.args);
        EXPECT_EQ(invoke("macos_native_video_overlay_get_zoom_state", Json::object()), c.state) << c.args.dump();
    }
    set_zoom_state_for_window("w", true, std::nan(""), INFINITY, std::nan(""));
    EXPECT_EQ(zoom_state_for_window("w")->amount, 1);
    EXPECT_EQ(zoom_state_for_window("w")->anchorX, 0.5);
    // The recorded video size grows, keeps its shape, and resets at a flush.
    struct Size2 {
        double w, h, kept_w, kept_h;
    } const sizes[] = {{1920, 1080, 1920, 1080}, {1280, 720, 1920, 1080}, {1080, 1920, 1080, 1920},
                       {1000, 1000, 1000, 1000}, {800, 800, 1000, 1000}};
    for (auto const& s : sizes) {
        update_zoom_state_video_size("v", s.w, s.h);
        EXPECT_EQ(zoom_state_for_window("v")->videoWidth, s.kept_w) << s.w << "x" << s.h;
        EXPECT_EQ(zoom_state_for_window("v")->videoHeight, s.kept_h);
    }
    reset_zoom_state_video_size("v");
    update_zoom_state_video_size("v", 640, 360);
    EXPECT_EQ(zoom_state_for_window("v")->videoWidth, 640);
}

TEST_F(OverlayTest, ClickRings) {
    struct Case {
        double w, h, progress, radius, border, opacity;
    } const cases[] = {
        {1920, 1080, 0, 32.4, 4, 0.9}, {1920, 1080, 1, 70, 2, 0.1}, {1920, 1080, 2, 70, 2, 0.1},
        {1920, 1080, -1, 32.4, 4, 0.9}, {100, 80, 0, 10, 4, 0.9},   {100, 80, 1, 10, 2, 0.1},
    };
    for (auto const& c : cases) {
        NativeOverlayClickIndicator i{0.25, 0.5, c.progress};
        auto ring = click_ring_geometry(i, c.w, c.h);
        EXPECT_NEAR(ring.radius, c.radius, 1e-9) << c.w << " " << c.progress;
        EXPECT_NEAR(ring.border_width, c.border, 1e-9);
        EXPECT_NEAR(ring.opacity, c.opacity, 1e-9);
        EXPECT_EQ(ring.centre, (Point{0.25 * c.w, c.h - 0.5 * c.h}));
    }
    EXPECT_EQ(click_ring_geometry({0, 0, 0}, 100, 80).centre, (Point{0, 80}));
    set_rect();
    invoke("macos_native_video_overlay_set_zoom_effect",
           {{"enabled", false},
            {"clickIndicators", Json::array({{{"x", 0.5}, {"y", 0.5}, {"progress", 2}}, {{"x", 0.1}, {"y", 0.1}, {"progress", 0}}})}});
    auto clicks = view()->layer().sublayer_named(kClicksLayer);
    EXPECT_FALSE(clicks->hidden);
    ASSERT_EQ(clicks->sublayers().size(), 2u);
    EXPECT_NEAR(clicks->sublayers()[0]->corner_radius, std::clamp(0.12 * 300, 10.0, 70.0), 1e-9);
    EXPECT_EQ(click_indicators_for_window("main")[0].progress, 1);
    invoke("macos_native_video_overlay_set_zoom_effect", {{"enabled", false}});
    EXPECT_TRUE(clicks->hidden);
    EXPECT_TRUE(clicks->sublayers().empty());
    auto missing = app->invoke("macos_native_video_overlay_set_zoom_effect",
                               {{"enabled", false}, {"clickIndicators", Json::array({{{"x", 0.5}, {"y", 0.5}}})}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("clickIndicators"), std::string::npos);

    invoke("macos_native_video_overlay_set_debug_overlay", {{"enabled", true}});
    invoke("macos_native_video_overlay_set_debug_overlay", {{"enabled", false}});
    EXPECT_EQ(view()->layer().corner_radius, 8);
    EXPECT_TRUE(view()->layer().masks_to_bounds);
    EXPECT_FALSE(view()->layer().background);
}

TEST_F(OverlayTest, FocusPointMapping) {
    struct Case {
        Point p;
        double scale, ax, ay;
        std::optional<Point> expected;
    } const cases[] = {
        {{0, 0}, 1, 0.5, 0.5, Point{0, 1}},         {{100, 50}, 1, 0.5, 0.5, Point{1, 0}},
        {{50, 25}, 1, 0.5, 0.5, Point{0.5, 0.5}},   {{50, 25}, 2, 0.5, 0.5, Point{0.5, 0.5}},
        {{0, 50}, 2, 0.5, 0.5, Point{0.25, 0.25}},  {{100, 0}, 2, 0, 0, Point{0.5, 0.5}},
        {{-0.5, 10}, 1, 0.5, 0.5, std::nullopt},    {{10, 50.5}, 1, 0.5, 0.5, std::nullopt},
    };
    for (auto const& c : cases) {
        auto got = compute_normalized_focus_point_from_view_local({0, 0, 100, 50}, c.p.x, c.p.y, c.scale, c.ax, c.ay);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.p.x << "," << c.p.y;
        if (got) {
            EXPECT_NEAR(got->x, c.expected->x, 1e-9);
            EXPECT_NEAR(got->y, c.expected->y, 1e-9);
        }
    }
}

TEST_F(OverlayTest, FocusPickTakesOnePressOnThePicture) {
    set_rect({{"width", 1000}, {"height", 1000}, {"y", 0}});
    // Before any frame the size is unknown: presses are ignored.
    invoke("macos_native_video_overlay_begin_zoom_focus_pick", Json::object());
    on_main([&] { host()->click(in_window({300, 400})); });
    EXPECT_TRUE(events().empty());
    update_zoom_state_video_size("main", 1920, 1080);  // the band y 218.75 .. 781.25
    invoke("macos_native_video_overlay_begin_zoom_focus_pick", Json::object());  // re-armed, one monitor
    on_main([&] { host()->click(in_window({500, 100})); });
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(focus_pick_armed("main"));
    on_main([&] { host()->click(in_window({750, 218.75}), MouseEvent::Button::Right); });
    on_main([&] { host()->click(in_window({250, 781.25})); });
    auto seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "zoom-effect:focusPointPicked");
    EXPECT_EQ(seen[0].second["windowLabel"], "main");
    EXPECT_NEAR(seen[0].second["anchorX"].get<double>(), 0.75, 1e-9);
    EXPECT_NEAR(seen[0].second["anchorY"].get<double>(), 1.0, 1e-9);
    EXPECT_FALSE(focus_pick_armed("main"));
}

TEST_F(OverlayTest, ManualZoomEditorGeometry) {
    struct Case {
        double height, percent, track_height, fill;
    } const cases[] = {{100, 100, 80, 0}, {300, 150, 180, 90}, {200, 200, 152, 152}};
    for (auto const& c : cases) {
        auto f = manual_zoom_editor_frames_in({0, 0, 400, c.height}, {true, {}, 0.5, 0.5, c.percent, false}).value();
        EXPECT_EQ(f.track.height, c.track_height);
        EXPECT_EQ(f.track.x, 400 - 28);
        EXPECT_NEAR(f.fill.height, c.fill, 1e-9);
        EXPECT_NEAR(f.thumb.y + 9, f.track.y + c.fill, 1e-9);
        EXPECT_EQ(f.apply, (Rect{152, 24, 96, 34}));
    }
    struct Marker {
        double percent, ax, ay;
        Point centre;
    } const markers[] = {{100, 0.3, 0.2, {120, 240}}, {200, 0.5, 0.5, {200, 150}}, {200, 0.1, 0.1, {80, 240}}};
    for (auto const& m : markers) {
        auto f = manual_zoom_editor_frames_in({0, 0, 400, 300}, {true, {}, m.ax, m.ay, m.percent, false}).value();
        EXPECT_NEAR(f.focus.x + 12, m.centre.x, 1e-9) << m.percent << " " << m.ax;
        EXPECT_NEAR(f.focus.y + 12, m.centre.y, 1e-9);
    }
    EXPECT_FALSE(manual_zoom_editor_frames_in({0, 0, 1, 300}, {true}));
    auto s = sanitize_manual_zoom_editor_state({true, {}, -1, 2, std::nan(""), false});
    EXPECT_EQ(s.anchorX, 0);
    EXPECT_EQ(s.anchorY, 1);
    EXPECT_EQ(s.amountPercent, 100);
    EXPECT_EQ(sanitize_manual_zoom_editor_state({true, {}, 0.5, 0.5, 250, false}).amountPercent, 200);
}

TEST_F(OverlayTest, ManualZoomEditorDragsAndApplies) {
    set_rect();  // 400 x 300 at y 300 of the window
    Json editor{{"visible", true}, {"sessionId", "s1"}, {"anchorX", 0.5}, {"anchorY", 0.5}, {"amountPercent", 100},
                {"dirty", false}};
    invoke("macos_native_video_overlay_set_manual_zoom_editor", editor);
    EXPECT_TRUE(view()->view_with_tag(kPlayPauseTag)->hidden());
    auto frames = on_main([&] { return manual_zoom_editor_frames(*view(), *manual_zoom_editor_state_for_window("main")); }).value();
    // Not dirty: the Apply button is hidden, a press there moves the focus.
    clear_events();
    on_main([&] { host()->click(in_window({200, 41})); });
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, "native-overlay:manual-zoom-draft-changed");
    // A slider drag from the bottom of the track to above its top: rising drafts, clamped at 200.
    clear_events();
    Rect t = frames.track;
    on_main([&] {
        host()->press(in_window({t.x + 3, t.y}));
        for (double y = t.y + 20; y <= t.max_y() + 5; y += 20) host()->move_pointer(in_window({t.x + 3, y}));
        host()->move_pointer(in_window({t.x + 3, t.max_y() + 5}));
        host()->release(in_window({t.x + 3, t.max_y() + 5}));
    });
    std::vector<double> amounts;
    for (auto const& [name, payload] : events()) {
        EXPECT_EQ(name, "native-overlay:manual-zoom-draft-changed");
        EXPECT_EQ(payload["sessionId"], "s1");
        amounts.push_back(payload["amountPercent"].get<double>());
    }
    ASSERT_GE(amounts.size(), 5u);
    EXPECT_EQ(amounts.front(), 100);
    EXPECT_TRUE(std::is_sorted(amounts.begin(), amounts.end()));
    EXPECT_EQ(amounts.back(), 200);
    EXPECT_FALSE(manual_zoom_drag_state("main"));
    // Dirty now: the page sends it back dirty, the Apply button shows and takes its press.
    editor["dirty"] = true;
    editor["amountPercent"] = 150;
    invoke("macos_native_video_overlay_set_manual_zoom_editor", editor);
    EXPECT_FALSE(view()->view_with_tag(kApplyTag)->hidden());
    clear_events();
    on_main([&] { host()->click(in_window({200, 41})); });
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, "native-overlay:manual-zoom-apply");
    EXPECT_EQ(events()[0].second, (Json{{"windowLabel", "main"}, {"sessionId", "s1"}}));
    // Input region == hit test on a grid, editor shown and hidden.
    for (bool visible : {true, false}) {
        editor["visible"] = visible;
        invoke("macos_native_video_overlay_set_manual_zoom_editor", editor);
        on_main([&] {
            auto rects = ui::input_rects(host()->content_view());
            for (double x = 0; x <= 800; x += 2.5)
                for (double y = 250; y <= 600; y += 2.5) {
                    bool shape = std::any_of(rects.begin(), rects.end(), [&](Rect const& r) { return r.contains({x, y}); });
                    ASSERT_EQ(shape, host()->content_view().hit_test({x, y}) != nullptr) << x << "," << y << " " << visible;
                }
        });
    }
    // Apply without a session sends null.
    editor["visible"] = true;
    editor.erase("sessionId");
    invoke("macos_native_video_overlay_set_manual_zoom_editor", editor);
    clear_events();
    on_main([&] { view()->manual_zoom_apply_button_clicked(); });
    ASSERT_EQ(events().size(), 1u);
    EXPECT_TRUE(events()[0].second["sessionId"].is_null());
}

TEST_F(OverlayTest, PresentedFramesRasteriseAtTheirRectangle) {
    set_rect({{"width", 320}, {"height", 240}});  // view at window y 360
    auto pixel = [](platform::media::Image const& image, double x, double y_up) {
        int row = image.height() - 1 - static_cast<int>(y_up);
        auto const* p = image.plane(0) + static_cast<std::size_t>(row) * image.stride(0) + 4 * static_cast<int>(x);
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // RGBA 16:9 frame: aspect fit leaves bands above and below (y 30 .. 210 of the view).
    auto red = solid(platform::media::PixelFormat::Rgba, 64, 36, {220, 20, 20});
    on_main([&] { ASSERT_TRUE(present_rgba_frame(window, 64, 36, packed(*red))); });
    auto image = on_main([&] { return host()->rasterize().value(); });
    EXPECT_EQ(pixel(image, 160, 360 + 120), (std::array<int, 4>{220, 20, 20, 255}));
    EXPECT_EQ(pixel(image, 160, 360 + 10)[3], 0);
    // Bad sizes fail with the texts and leave the screen.
    on_main([&] {
        EXPECT_EQ(present_rgba_frame(window, 0, 36, {}).error(), "invalid image size");
        EXPECT_EQ(present_rgba_frame(window, 64, 36, std::vector<std::uint8_t>(64 * 36 * 4 + 4)).error(),
                  "unexpected rgba buffer size: got 9220 expected 9216");
    });
    // NV12 with the camera bubble at bottom-right: a disc.
    auto blue = solid(platform::media::PixelFormat::Nv12, 64, 36, {20, 20, 220});
    auto green = solid(platform::media::PixelFormat::Nv12, 32, 32, {20, 220, 20});
    on_main([&] {
        ASSERT_TRUE(present_cv_pixel_buffers(window, OverlayPixelBuffer{blue, 0}, 40, OverlayPixelBuffer{green, 0}, {},
                                             true, 0.24f, 0.04f, "bottom-right"));
    });
    image = on_main([&] { return host()->rasterize().value(); });
    EXPECT_EQ(zoom_state_for_window("main")->videoWidth, 64);
    EXPECT_LT(pixel(image, 160, 360 + 120)[0], 60);
    EXPECT_GT(pixel(image, 160, 360 + 120)[2], 180);
    // The video rect is (0, 30, 320, 180): side round(0.24*180)=43, padding 7: square (270, 37, 43, 43).
    auto centre = pixel(image, 270 + 21.5, 360 + 37 + 21.5);
    EXPECT_GT(centre[1], 180);
    auto corner = pixel(image, 271, 360 + 38);
    EXPECT_LT(corner[1], 120);  // outside the disc: the video shows
    // The base layer takes no second frame before the first was drawn.
    on_main([&] {
        auto base = std::dynamic_pointer_cast<ui::DisplayLayer>(view()->layer().sublayer_named(kBaseLayer));
        ASSERT_TRUE(present_cv_pixel_buffers(window, OverlayPixelBuffer{blue, 0}, 41, std::nullopt, {}, false, 0.24f,
                                             0.04f, "bottom-right"));
        ASSERT_TRUE(present_cv_pixel_buffers(window, OverlayPixelBuffer{green, 0}, 42, std::nullopt, {}, false, 0.24f,
                                             0.04f, "bottom-right"));
        EXPECT_EQ(base->current_frame()->pts_ms, 41u);
    });
    // Flush: the view shows nothing and the recorded size is gone.
    on_main([&] { ASSERT_TRUE(flush(window)); });
    image = on_main([&] { return host()->rasterize().value(); });
    EXPECT_LT(pixel(image, 160, 360 + 120)[3], 255);
    EXPECT_EQ(zoom_state_for_window("main")->videoWidth, 0);
}

TEST_F(OverlayTest, ClosingTheWindowDropsItsEntryAndDisarmsThePick) {
    set_rect({{"expanded", true}});
    invoke("macos_native_video_overlay_begin_zoom_focus_pick", Json::object());
    EXPECT_TRUE(focus_pick_armed("main"));
    on_main([&] { ui::HeadlessHosts::instance().close("main"); });
    EXPECT_FALSE(focus_pick_armed("main"));
    // A new host for the label starts with fresh flags.
    set_rect({{"playing", true}});
    auto state = window_state_for_view(*view()).value();
    EXPECT_FALSE(state.expanded);
    EXPECT_TRUE(state.playing);
}

}  // namespace
}  // namespace fendra::native_video_overlay
