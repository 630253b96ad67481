// The overlay in the real GTK window under Xvfb with a test page: the page places it with
// macos_native_video_overlay_set_rect, presented frames show at the page's rectangle, clicks
// beside the controls reach the page, the expand button's click reaches the shell and the page.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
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

namespace fendra::native_video_overlay {
namespace {

using namespace std::chrono_literals;
using platform::shell::Json;
namespace ui = platform::ui;

class Reports {
public:
    void put(std::string const& name, Json value) {
        {
            std::lock_guard lock(m_mutex);
            m_values[name].push_back(std::move(value));
        }
        m_cv.notify_all();
    }
    std::vector<Json> wait(std::string const& name, std::size_t count, std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, timeout, [&] { return m_values[name].size() >= count; });
        return m_values[name];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, std::vector<Json>> m_values;
};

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

TEST(OverlayGtkGui, PagePlacesTheOverlayFramesShowAndClicksRouteAsTheHitTestSays) {
    auto display = platform::shell::testing::TestDisplay::ensure();
    ASSERT_TRUE(display) << display.error();
    auto dir = platform::fs::TempDir::create("overlay-gtk");
    ASSERT_TRUE(dir);
    Reports reports;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, Json>> shell_events;
    platform::shell::Builder builder;
    builder.invoke_handler([&](platform::shell::App& app, platform::shell::Invocation& inv) {
        if (inv.command == "report") {
            reports.put(inv.payload.json["name"].get<std::string>(), inv.payload.json["value"]);
            inv.responder.resolve(Json());
            return true;
        }
        return commands::dispatch(app, inv);
    });
    auto pack = platform::shell::AssetPack::parse_owned(platform::shell::AssetPack::build({{"index.html", kPage}}));
    ASSERT_TRUE(pack);
    auto backend = platform::shell::make_gtk_backend(
        {.assets = std::make_shared<platform::shell::AssetPack const>(std::move(*pack)), .single_instance = false});
    ASSERT_TRUE(backend) << backend.error();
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
    ASSERT_TRUE(built) << built.error();
    auto& app = **built;
    app.observe_events([&](platform::shell::EmittedEvent const& e) {
        if (!e.name.starts_with("native-overlay:")) return;
        std::lock_guard lock(events_mutex);
        shell_events.push_back({e.name, e.payload});
    });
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
        auto rgba = platform::media::Image::create(platform::media::PixelFormat::Rgba, 64, 36).value();
        auto bytes = solid_rgba(64, 36, 20, 20, 230);
        for (int y = 0; y < 36; ++y) std::memcpy(rgba.plane(0) + y * rgba.stride(0), bytes.data() + y * 64 * 4, 64 * 4);
        auto nv12 = platform::media::Image::create(platform::media::PixelFormat::Nv12, 64, 36).value();
        (void)platform::media::rgb_to_nv12(rgba.view(), nv12.view());
        (void)macos_native_video_overlay_present_cv_pixel_buffers_raw_to_window(
            window, {std::make_shared<platform::media::Image const>(std::move(nv12)), 0}, 0, std::nullopt, std::nullopt,
            false, 0.24f, 0.04f, "bottom-right");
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
    std::lock_guard lock(events_mutex);
    ASSERT_FALSE(shell_events.empty());
    EXPECT_EQ(shell_events.back().first, "native-overlay:toggle-expanded");
}

}  // namespace
}  // namespace fendra::native_video_overlay
