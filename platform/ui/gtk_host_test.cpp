// The GTK host in a real WebKitGTK window under Xvfb, driven by xdotool: our views draw over the
// page, take the clicks their hit test takes and let every other click reach the page.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/shell/app.h"
#include "platform/shell/backend_gtk.h"
#include "platform/shell/gtk/asset_pack.h"
#include "platform/shell/gtk/test_display.h"
#include <cairo.h>

#include "platform/ui/gtk_host.h"
#include "platform/ui/testing/on_main.h"
#include "platform/ui/testing/reports.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
using shell::Json;

using platform::ui::testing::Reports;

constexpr char const* kCountingPage = R"HTML(<!doctype html>
<html><body style="margin:0;background:#ffffff">
<script>
let n = 0;
document.addEventListener('mousedown', (e) => {
  window.__FENDRA__.invoke('report', { name: 'page-click', value: { x: e.clientX, y: e.clientY, n: ++n } });
});
window.__FENDRA__.invoke('report', { name: 'ready', value: true });
</script></body></html>
)HTML";

void xdotool(std::vector<std::string> args) {
    auto out = process::run(process::Command{.program = "xdotool", .args = std::move(args)});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
}

struct CountingView : View {
    std::vector<std::string> log;
    void mouse_down(MouseEvent const&) override { log.push_back("down"); }
    void mouse_entered(MouseEvent const&) override { log.push_back("entered"); }
    void mouse_exited(MouseEvent const&) override { log.push_back("exited"); }
};

TEST(UiGtkGui, ViewsTakeTheirClicksAndThePageTheRest) {
    auto display = shell::testing::TestDisplay::ensure();
    ASSERT_TRUE(display) << display.error();
    auto dir = fs::TempDir::create("ui-gtk");
    ASSERT_TRUE(dir);
    Reports reports;
    shell::Builder builder;
    builder.invoke_handler([&](shell::App&, shell::Invocation& inv) {
        if (inv.command != "report") return false;
        reports.put(inv.payload.json["name"].get<std::string>(), inv.payload.json["value"]);
        inv.responder.resolve(Json());
        return true;
    });
    auto pack = shell::AssetPack::parse_owned(shell::AssetPack::build({{"index.html", kCountingPage}}));
    ASSERT_TRUE(pack) << pack.error();
    auto backend = shell::make_gtk_backend(
        shell::GtkBackendOptions{.assets = std::make_shared<shell::AssetPack const>(std::move(*pack)), .single_instance = false});
    ASSERT_TRUE(backend) << backend.error();
    shell::Context context;
    context.config.product_name = "Fendra";
    context.config.version = "1.0.0";
    context.config.identifier = "dev.test.uigtk";
    context.config.windows = {shell::WindowConfig{"main", "index.html", "Fendra", 640, 480, true}};
    context.args = {"fendra"};
    context.paths.app_data_dir = dir->path() / "data";
    context.paths.app_config_dir = dir->path() / "config";
    context.paths.app_log_dir = dir->path() / "logs";
    auto built = builder.build(std::move(context), std::move(*backend));
    ASSERT_TRUE(built) << built.error();
    auto& app = **built;

    std::shared_ptr<CountingView> view;
    std::vector<std::string> log;
    std::vector<Json> page_clicks;
    bool shape_matches = false;
    std::uint32_t view_pixel = 0, page_pixel = 0;
    std::string failure;
    std::thread driver([&] {
        if (reports.wait("ready", 1).empty()) {
            failure = "the page never loaded";
            app.exit(0);
            return;
        }
        // A view 200 x 100 at (100, 100) from the content area's bottom-left, with a child
        // button that hides half of it from clicks: the hit test decides.
        Point inside, outside, corner;
        testing::on_main(app, [&] {
            auto host = window_host_for(app, "main");
            if (!host) {
                failure = host.error();
                return;
            }
            view = std::make_shared<CountingView>();
            view->set_frame({100, 100, 200, 100});
            view->set_tracking_area(view->bounds());
            view->layer().background = Color{0.9, 0.1, 0.1, 1};
            (*host)->add_subview_above_all(view);
            inside = (*host)->window_to_screen({150, 150});
            outside = (*host)->window_to_screen({350, 150});
            corner = (*host)->window_to_screen({299.5, 100.5});
        });
        if (!failure.empty()) {
            app.exit(0);
            return;
        }
        std::this_thread::sleep_for(300ms);
        auto at = [](Point p) { return std::vector<std::string>{"mousemove", std::to_string(int(p.x)), std::to_string(int(p.y))}; };
        xdotool(at(outside));
        std::this_thread::sleep_for(100ms);
        xdotool(at(inside));
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
        std::this_thread::sleep_for(150ms);
        xdotool(at(outside));
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
        page_clicks = reports.wait("page-click", 1, 10s);
        // The screen shows our view over the page.
        auto shot = std::filesystem::path(FENDRA_BUILD_DIR) / "test-artifacts" / "ui-gtk-host.png";
        std::filesystem::create_directories(shot.parent_path());
        auto grabbed = process::run(process::Command{.program = "import", .args = {"-window", "root", shot.string()}});
        if (grabbed && grabbed->success()) {
            auto* png = cairo_image_surface_create_from_png(shot.c_str());
            if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
                auto pixel = [&](Point p) {
                    auto const* row = cairo_image_surface_get_data(png) + int(p.y) * cairo_image_surface_get_stride(png);
                    return reinterpret_cast<std::uint32_t const*>(row)[int(p.x)] & 0xffffff;
                };
                view_pixel = pixel(inside);
                page_pixel = pixel(outside);
            }
            cairo_surface_destroy(png);
        }
        xdotool(at(corner));
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
        std::this_thread::sleep_for(300ms);
        testing::on_main(app, [&] {
            log = view->log;
            auto host = GtkHosts::instance().get_or_create("main", *app.native_window("main"));
            auto const& shape = host->input_shape();
            shape_matches = shape.size() == 1 && shape[0] == Rect{100, 100, 200, 100};
        });
        app.exit(0);
    });
    auto code = app.run();
    driver.join();
    ASSERT_TRUE(code) << code.error();
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_EQ(log, (std::vector<std::string>{"entered", "down", "exited", "entered", "down"}));
    ASSERT_EQ(page_clicks.size(), 1u);
    EXPECT_EQ(page_clicks[0]["n"], 1);
    EXPECT_TRUE(shape_matches);
    EXPECT_GT(view_pixel >> 16, 0xd0u) << std::hex << view_pixel;  // (0.9, 0.1, 0.1)
    EXPECT_LT((view_pixel >> 8) & 0xff, 0x30u) << std::hex << view_pixel;
    EXPECT_EQ(page_pixel, 0xffffffu) << std::hex << page_pixel;
}

}  // namespace
}  // namespace platform::ui
