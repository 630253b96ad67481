// The overlay in the real GTK window under Xvfb with a test page: the page places it with
// macos_native_video_overlay_set_rect, presented frames show at the page's rectangle, clicks
// beside the controls reach the page, the expand button's click reaches the shell and the page;
// hovering shows the controls and idling hides them with the cursor; the focus pick and the
// manual zoom editor take real presses and drags.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/media/rgb_to_nv12.h"
#include "platform/process/process.h"
#include "platform/shell/backend_gtk.h"
#include "platform/shell/gtk/asset_pack.h"
#include "platform/shell/gtk/test_display.h"
#include "platform/ui/testing/on_main.h"
#include "src/commands/dispatcher.h"
#include "src/native_video_overlay/overlay_view.h"

// Last: Xlib's macros (None, Status) stay out of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/capture/testing/capture_peers.h"
#include "platform/ui/testing/reports.h"

namespace fendra::native_video_overlay {
namespace {

using namespace std::chrono_literals;
using platform::shell::Json;
namespace ui = platform::ui;

using platform::ui::testing::Reports;

constexpr char const* kPage = R"HTML(<!doctype html>
<html><body style="margin:0;background:#ffffff">
<script>
const f = window.__FENDRA__;
let clicks = 0;
document.addEventListener('mousedown', () => f.invoke('report', { name: 'page-click', value: ++clicks }));
window.addEventListener('native-overlay:toggle-expanded', (e) => f.invoke('report', { name: 'dom-expanded', value: e.detail }));
f.invoke('macos_native_video_overlay_set_rect', { x: 40, y: 30, width: 480, height: 270, devicePixelRatio: 1,
  expanded: false, playing: true, visible: true, hasStarted: true })
  .then(() => f.invoke('report', { name: 'ready', value: true }),
        (e) => f.invoke('report', { name: 'ready', value: String(e) }));
</script></body></html>
)HTML";

bool tool(std::string program, std::vector<std::string> args) {
    auto out = platform::process::run({std::move(program), std::move(args)});
    return out && out->success();
}

std::vector<std::uint8_t> solid_rgba(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) bytes[i] = r, bytes[i + 1] = g, bytes[i + 2] = b, bytes[i + 3] = 255;
    return bytes;
}

std::shared_ptr<platform::media::Image const> solid_nv12(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto rgba = platform::media::Image::create(platform::media::PixelFormat::Rgba, w, h).value();
    auto bytes = solid_rgba(w, h, r, g, b);
    for (int y = 0; y < h; ++y) std::memcpy(rgba.plane(0) + y * rgba.stride(0), bytes.data() + y * w * 4, w * 4);
    auto nv12 = platform::media::Image::create(platform::media::PixelFormat::Nv12, w, h).value();
    (void)platform::media::rgb_to_nv12(rgba.view(), nv12.view());
    return std::make_shared<platform::media::Image const>(std::move(nv12));
}

// The screen's colour at a point, from a screenshot.
std::optional<std::uint32_t> screen_pixel(ui::Point p, std::string const& name) {
    auto shot = std::filesystem::path(FENDRA_BUILD_DIR) / "test-artifacts" / name;
    std::filesystem::create_directories(shot.parent_path());
    if (!tool("import", {"-window", "root", shot.string()})) return std::nullopt;
    auto* png = cairo_image_surface_create_from_png(shot.c_str());
    std::optional<std::uint32_t> pixel;
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
        auto const* row = cairo_image_surface_get_data(png) + int(p.y) * cairo_image_surface_get_stride(png);
        pixel = reinterpret_cast<std::uint32_t const*>(row)[int(p.x)] & 0xffffff;
    }
    cairo_surface_destroy(png);
    return pixel;
}

// One shell app on the GTK backend showing `page` in a 640 x 400 window "main"; its "report"
// command files values under names, and the overlay's shell events are kept.
struct GtkOverlayApp {
    Reports reports;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, Json>> shell_events;
    std::optional<platform::fs::TempDir> dir;
    std::unique_ptr<platform::shell::App> app;

    std::string init(char const* page) {
        auto display = platform::shell::testing::TestDisplay::ensure();
        if (!display) return display.error();
        auto made = platform::fs::TempDir::create("overlay-gtk");
        if (!made) return made.error();
        dir.emplace(std::move(*made));
        platform::shell::Builder builder;
        builder.invoke_handler([this](platform::shell::App& a, platform::shell::Invocation& inv) {
            if (inv.command == "report") {
                reports.put(inv.payload.json["name"].get<std::string>(), inv.payload.json["value"]);
                inv.responder.resolve(Json());
                return true;
            }
            return commands::dispatch(a, inv);
        });
        auto pack = platform::shell::AssetPack::parse_owned(platform::shell::AssetPack::build({{"index.html", page}}));
        if (!pack) return pack.error();
        auto backend = platform::shell::make_gtk_backend(
            {.assets = std::make_shared<platform::shell::AssetPack const>(std::move(*pack)), .single_instance = false});
        if (!backend) return backend.error();
        platform::shell::Context context;
        context.config.product_name = "Fendra";
        context.config.version = "1.0.0";
        context.config.identifier = "dev.test.overlaygtk";
        context.config.windows = {platform::shell::WindowConfig{"main", "index.html", "Fendra", 640, 400, true}};
        context.args = {"fendra"};
        context.paths.app_data_dir = dir->path() / "data";
        context.paths.app_config_dir = dir->path() / "config";
        context.paths.app_log_dir = dir->path() / "logs";
        auto built = builder.build(std::move(context), std::move(*backend));
        if (!built) return built.error();
        app = std::move(*built);
        app->observe_events([this](platform::shell::EmittedEvent const& e) {
            if (!e.name.starts_with("native-overlay:") && !e.name.starts_with("zoom-effect:")) return;
            std::lock_guard lock(events_mutex);
            shell_events.push_back({e.name, e.payload});
        });
        return "";
    }

    std::vector<std::pair<std::string, Json>> events_named(std::string const& name) {
        std::lock_guard lock(events_mutex);
        std::vector<std::pair<std::string, Json>> out;
        for (auto const& e : shell_events)
            if (e.first == name) out.push_back(e);
        return out;
    }
};

TEST(OverlayGtkGui, PagePlacesTheOverlayFramesShowAndClicksRouteAsTheHitTestSays) {
    GtkOverlayApp fixture;
    ASSERT_EQ(fixture.init(kPage), "");
    auto& app = *fixture.app;
    auto& reports = fixture.reports;
    OverlayWindow window{&app, "main"};

    std::optional<std::uint32_t> rgba_pixel, nv12_pixel, flushed_pixel;
    Rect frame;
    std::vector<Json> ready, page_clicks, dom_expanded;
    std::thread driver([&] {
        ready = reports.wait("ready", 1);
        if (ready.empty() || ready[0] != Json(true)) {
            app.exit(0);
            return;
        }
        // The CSS rectangle's centre and a point on the video beside the controls, on the screen.
        ui::Point centre, beside, expand;
        ui::testing::on_main(app, [&] {
            auto view = find_overlay_view(window);
            frame = view->frame();
            auto* host = view->window();
            // Off the controls, which sit in the middle.
            centre = host->window_to_screen(view->convert_to_window({420, 60}));
            beside = host->window_to_screen(view->convert_to_window({40, 135}));
            auto button = view->view_with_tag(kExpandTag)->frame();
            expand = host->window_to_screen(view->convert_to_window({button.x + 25, button.y + 25}));
        });
        (void)macos_native_video_overlay_present_rgba_to_window(window, 64, 36, solid_rgba(64, 36, 230, 20, 20));
        std::this_thread::sleep_for(400ms);
        rgba_pixel = screen_pixel(centre, "overlay-gtk-rgba.png");
        (void)macos_native_video_overlay_present_cv_pixel_buffers_raw_to_window(
            window, {solid_nv12(64, 36, 20, 20, 230), 0}, 0, std::nullopt, std::nullopt, false, 0.24f, 0.04f,
            "bottom-right");
        std::this_thread::sleep_for(400ms);
        nv12_pixel = screen_pixel(centre, "overlay-gtk-nv12.png");
        // Beside the controls the page takes the click; the faded expand button takes its own.
        tool("xdotool", {"mousemove", std::to_string(int(beside.x)), std::to_string(int(beside.y))});
        std::this_thread::sleep_for(100ms);
        tool("xdotool", {"click", "1"});
        page_clicks = reports.wait("page-click", 1, 10s);
        tool("xdotool", {"mousemove", std::to_string(int(expand.x)), std::to_string(int(expand.y))});
        std::this_thread::sleep_for(100ms);
        tool("xdotool", {"click", "1"});
        dom_expanded = reports.wait("dom-expanded", 1, 10s);
        (void)macos_native_video_overlay_flush_to_window(window);
        std::this_thread::sleep_for(400ms);
        flushed_pixel = screen_pixel(centre, "overlay-gtk-flushed.png");
        app.exit(0);
    });
    auto code = app.run();
    driver.join();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(ready.size(), 1u);
    ASSERT_EQ(ready[0], Json(true)) << ready[0].dump();
    // The page's rectangle (40, 30, 480, 270 from the top-left of a 400-point-high content area).
    EXPECT_EQ(frame, (Rect{40, 400 - 30 - 270, 480, 270}));
    ASSERT_TRUE(rgba_pixel && nv12_pixel && flushed_pixel);
    EXPECT_GT(*rgba_pixel >> 16, 0xc0u) << std::hex << *rgba_pixel;
    EXPECT_LT(*rgba_pixel & 0xff, 0x40u) << std::hex << *rgba_pixel;
    EXPECT_GT(*nv12_pixel & 0xff, 0xc0u) << std::hex << *nv12_pixel;
    EXPECT_LT(*nv12_pixel >> 16, 0x40u) << std::hex << *nv12_pixel;
    EXPECT_EQ(*flushed_pixel, 0xffffffu) << std::hex << *flushed_pixel;
    EXPECT_EQ(page_clicks.size(), 1u);
    ASSERT_EQ(dom_expanded.size(), 1u);
    EXPECT_EQ(dom_expanded[0], (Json{{"windowLabel", "main"}, {"expanded", true}}));
    EXPECT_EQ(fixture.events_named("native-overlay:toggle-expanded").size(), 1u);
}

constexpr char const* kControlsPage = R"HTML(<!doctype html>
<html><body style="margin:0;background:#ffffff">
<script>
const f = window.__FENDRA__;
const report = (name, value) => f.invoke('report', { name, value });
for (const name of ['native-overlay:manual-zoom-draft-changed', 'native-overlay:manual-zoom-apply'])
  window.addEventListener(name, (e) => report(name, e.detail));
// The test drives the page's own calls with these.
window.fendraTest = {
  call: (command, args, name) => f.invoke(command, args).then(() => report(name, true), (e) => report(name, String(e))),
};
window.fendraTest.call('macos_native_video_overlay_set_rect', { x: 40, y: 30, width: 480, height: 270,
  devicePixelRatio: 1, expanded: false, playing: true, visible: true, hasStarted: true }, 'ready');
</script></body></html>
)HTML";

void xdotool(std::vector<std::string> args) { tool("xdotool", std::move(args)); }
void move_to(ui::Point p) { xdotool({"mousemove", std::to_string(int(p.x)), std::to_string(int(p.y))}); }

// Whether the X server shows a cursor with no visible pixel.
bool cursor_blank() {
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    bool blank = false;
    if (XFixesCursorImage* image = XFixesGetCursorImage(dpy)) {
        blank = true;
        for (int i = 0; i < image->width * image->height; ++i)
            if ((image->pixels[i] >> 24) & 0xff) blank = false;
        XFree(image);
    }
    XCloseDisplay(dpy);
    return blank;
}

TEST(OverlayGtkGui, HoverIdleFocusPickAndManualZoomEditorTakeRealInput) {
    GtkOverlayApp fixture;
    ASSERT_EQ(fixture.init(kControlsPage), "");
    auto& app = *fixture.app;
    auto& reports = fixture.reports;
    OverlayWindow window{&app, "main"};
    auto call = [&](std::string const& command, Json const& args, std::string const& name) {
        auto script = "window.fendraTest.call(" + Json(command).dump() + ", " + args.dump() + ", " + Json(name).dump() + ")";
        ui::testing::on_main(app, [&] { (void)app.eval("main", script); });
        auto answers = reports.wait(name, 1, 10s);
        return answers.empty() ? Json("no answer") : answers.back();
    };
    // A view point on the screen.
    auto screen_of = [&](ui::Point p) {
        return ui::testing::on_main(app, [&] {
            auto view = find_overlay_view(window);
            return view->window()->window_to_screen(view->convert_to_window(p));
        });
    };
    auto controls_alpha = [&] {
        return ui::testing::on_main(app, [&] { return find_overlay_view(window)->view_with_tag(kPlayPauseTag)->alpha(); });
    };

    std::vector<Json> ready;
    double alpha_before = -1, alpha_hover = -1, alpha_idle = -1;
    std::optional<std::uint32_t> pixel_before, pixel_hover, pixel_idle;
    bool blank_before = true, blank_idle = false, blank_moved = true;
    std::vector<std::pair<std::string, Json>> picked, picked_late, picked_elsewhere;
    bool armed_after_miss = false;
    Json other_answer, pick_answer, editor_answer, dirty_answer;
    std::vector<Json> drafts_after_press, drafts, applies_clean, applies;
    std::thread driver([&] {
        ready = reports.wait("ready", 1);
        if (ready.empty() || ready[0] != Json(true)) {
            app.exit(0);
            return;
        }
        // A pixel-buffer frame, as the pump's direct path presents it: it records the video size
        // the focus pick maps through.
        (void)macos_native_video_overlay_present_cv_pixel_buffers_raw_to_window(
            window, {solid_nv12(64, 36, 230, 20, 20), 0}, 0, std::nullopt, std::nullopt, false, 0.24f, 0.04f,
            "bottom-right");
        // Off the video (the page below it), then onto the video away from the controls.
        ui::Point outside = screen_of({-20, 300}), on_video = screen_of({420, 60});
        ui::Point backdrop = ui::testing::on_main(app, [&] {
            auto layer = find_overlay_view(window)->layer().sublayer_named(kHoverBackdropLayer);
            auto f = layer->frame;
            auto* host = find_overlay_view(window)->window();
            return host->window_to_screen(find_overlay_view(window)->convert_to_window({f.x + f.width / 2, f.y + 3}));
        });
        move_to(outside);
        std::this_thread::sleep_for(400ms);
        alpha_before = controls_alpha();
        pixel_before = screen_pixel(backdrop, "overlay-gtk-controls-hidden.png");
        blank_before = cursor_blank();
        move_to(on_video);
        std::this_thread::sleep_for(400ms);
        alpha_hover = controls_alpha();
        pixel_hover = screen_pixel(backdrop, "overlay-gtk-controls-shown.png");
        // 2.5 s without a move while playing: the controls fade and the cursor goes.
        std::this_thread::sleep_for(2600ms);
        alpha_idle = controls_alpha();
        pixel_idle = screen_pixel(backdrop, "overlay-gtk-controls-idle.png");
        blank_idle = cursor_blank();
        move_to({on_video.x + 3, on_video.y});
        std::this_thread::sleep_for(200ms);
        blank_moved = cursor_blank();

        // The focus pick: one press on the picture (view point 120, 54 of the 480 x 270 picture).
        pick_answer = call("macos_native_video_overlay_begin_zoom_focus_pick", Json::object(), "picking");
        move_to(screen_of({120, 54}));
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
        std::this_thread::sleep_for(500ms);
        picked = fixture.events_named("zoom-effect:focusPointPicked");
        xdotool({"click", "1"});  // disarmed: no second event
        std::this_thread::sleep_for(500ms);
        picked_late = fixture.events_named("zoom-effect:focusPointPicked");
        // Another application's window over the picture's right part, past the view's edge: its
        // press outside the picture leaves the pick armed, its press over the picture picks.
        other_answer = call("macos_native_video_overlay_begin_zoom_focus_pick", Json::object(), "picking-again");
        ui::Point over = screen_of({360, 200}), past = screen_of({500, 200});
        auto other = platform::capture::testing::PatternClient::start(
            {.rect = {int(over.x) - 20, int(over.y) - 20, 180, 60}, .animate = false, .title = "other", .pid = 1});
        if (other) {
            std::this_thread::sleep_for(200ms);
            move_to(past);
            std::this_thread::sleep_for(100ms);
            xdotool({"click", "1"});
            std::this_thread::sleep_for(500ms);
            armed_after_miss = ui::testing::on_main(app, [] { return focus_pick_armed("main"); });
            move_to(over);
            std::this_thread::sleep_for(100ms);
            xdotool({"click", "3"});
            std::this_thread::sleep_for(500ms);
            other.value().reset();
        }
        picked_elsewhere = fixture.events_named("zoom-effect:focusPointPicked");

        // The manual zoom editor, clean: a press on the Apply button's place moves the focus only.
        Json editor{{"visible", true}, {"sessionId", "s1"}, {"anchorX", 0.5}, {"anchorY", 0.5},
                    {"amountPercent", 100}, {"dirty", false}};
        editor_answer = call("macos_native_video_overlay_set_manual_zoom_editor", editor, "editor");
        auto frames = ui::testing::on_main(app, [&] {
            return manual_zoom_editor_frames(*find_overlay_view(window), *manual_zoom_editor_state_for_window("main"));
        });
        if (!frames) {
            app.exit(0);
            return;
        }
        auto apply = screen_of({frames->apply.x + frames->apply.width / 2, frames->apply.y + frames->apply.height / 2});
        move_to(apply);
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
        drafts_after_press = reports.wait("native-overlay:manual-zoom-draft-changed", 1, 10s);
        std::this_thread::sleep_for(300ms);
        applies_clean = reports.wait("native-overlay:manual-zoom-apply", 1, 0s);
        // A drag up the slider from the bottom of its track to above its top.
        Rect t = frames->track;
        move_to(screen_of({t.x + 3, t.y}));
        std::this_thread::sleep_for(100ms);
        xdotool({"mousedown", "1"});
        for (double y = t.y + 20; y <= t.max_y() + 10; y += 20) {
            move_to(screen_of({t.x + 3, y}));
            std::this_thread::sleep_for(50ms);
        }
        move_to(screen_of({t.x + 3, t.max_y() + 10}));
        std::this_thread::sleep_for(50ms);
        xdotool({"mouseup", "1"});
        std::this_thread::sleep_for(500ms);
        drafts = reports.wait("native-overlay:manual-zoom-draft-changed", 1, 0s);
        // Dirty, as the page sends it back: the Apply button takes its press.
        editor["dirty"] = true;
        editor["amountPercent"] = 150;
        dirty_answer = call("macos_native_video_overlay_set_manual_zoom_editor", editor, "dirty");
        move_to(apply);
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
        applies = reports.wait("native-overlay:manual-zoom-apply", 1, 10s);
        app.exit(0);
    });
    auto code = app.run();
    driver.join();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(ready.size(), 1u);
    ASSERT_EQ(ready[0], Json(true)) << ready[0].dump();

    // Hover shows the controls over their darkened backdrop; idle hides both and the cursor.
    EXPECT_EQ(alpha_before, 0);
    EXPECT_EQ(alpha_hover, 1);
    EXPECT_EQ(alpha_idle, 0);
    ASSERT_TRUE(pixel_before && pixel_hover && pixel_idle);
    EXPECT_GT(*pixel_before >> 16, 0xc0u) << std::hex << *pixel_before;
    EXPECT_LT(*pixel_hover >> 16, 0x90u) << std::hex << *pixel_hover;
    EXPECT_GT(*pixel_idle >> 16, 0xc0u) << std::hex << *pixel_idle;
    EXPECT_FALSE(blank_before);
    EXPECT_TRUE(blank_idle);
    EXPECT_FALSE(blank_moved);

    // One pick, at the press's point of the picture: (120 / 480, 1 - 54 / 270).
    EXPECT_EQ(pick_answer, Json(true)) << pick_answer.dump();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked_late.size(), 1u);
    EXPECT_EQ(picked[0].second["windowLabel"], "main");
    EXPECT_NEAR(picked[0].second["anchorX"].get<double>(), 0.25, 1e-9);
    EXPECT_NEAR(picked[0].second["anchorY"].get<double>(), 0.8, 1e-9);

    EXPECT_EQ(other_answer, Json(true)) << other_answer.dump();
    EXPECT_TRUE(armed_after_miss);
    ASSERT_EQ(picked_elsewhere.size(), 2u);
    EXPECT_NEAR(picked_elsewhere[1].second["anchorX"].get<double>(), 0.75, 1e-9);
    EXPECT_NEAR(picked_elsewhere[1].second["anchorY"].get<double>(), 1 - 200.0 / 270, 1e-9);

    // The editor: a clean editor's Apply place gives a draft and no apply; the drag's drafts
    // rise to 200; the dirty editor's Apply fires once.
    EXPECT_EQ(editor_answer, Json(true)) << editor_answer.dump();
    EXPECT_EQ(dirty_answer, Json(true)) << dirty_answer.dump();
    EXPECT_EQ(drafts_after_press.size(), 1u);
    EXPECT_TRUE(applies_clean.empty());
    ASSERT_GE(drafts.size(), 5u);
    std::vector<double> amounts;
    for (std::size_t i = 1; i < drafts.size(); ++i) {
        EXPECT_EQ(drafts[i]["sessionId"], "s1");
        amounts.push_back(drafts[i]["amountPercent"].get<double>());
    }
    EXPECT_EQ(amounts.front(), 100);
    EXPECT_TRUE(std::is_sorted(amounts.begin(), amounts.end()));
    EXPECT_EQ(amounts.back(), 200);
    EXPECT_GT(std::set<double>(amounts.begin(), amounts.end()).size(), 3u);
    ASSERT_EQ(applies.size(), 1u);
    EXPECT_EQ(applies[0], (Json{{"windowLabel", "main"}, {"sessionId", "s1"}}));
}

}  // namespace
}  // namespace fendra::native_video_overlay
