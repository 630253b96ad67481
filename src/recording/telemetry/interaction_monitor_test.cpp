// The interaction log of real screen recordings under a private Xvfb with two RandR monitors,
// driven by xdotool, read back with the strict line reader and by the effects reader.
#include "src/recording/telemetry/interaction_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/base/time.h"
#include "platform/capture/input_monitor.h"
#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

#include <X11/extensions/Xfixes.h>
#include "src/effects/auto_zoom.h"
#include "src/effects/interaction_log.h"
#include "src/recording/screen_recording.h"
#include "src/recording/telemetry/testing/strict_lines.h"

namespace fendra::recording::macos::telemetry {
namespace {

using platform::capture::testing::PatternClient;
using platform::capture::testing::wait_until;
using platform::capture::testing::XvfbServer;
using namespace std::chrono_literals;

void xdotool(std::vector<std::string> args) {
    auto out = platform::process::run({"xdotool", std::move(args)});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
}

// The screen: "left" 1000 × 600 (the main display) and "right" 600 × 400 beside it, so the
// right monitor's bounds in the pointer convention are (1000, 200, 600, 400).
struct InteractionMonitorGui : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("interaction-monitor");
    std::unique_ptr<XvfbServer> x;
    ScreenRecordingHost host;

    void SetUp() override {
        auto server = XvfbServer::start(1600, 600);
        ASSERT_TRUE(server) << server.error();
        x = std::move(*server);
        ASSERT_TRUE(platform::capture::testing::set_monitors(
            {{"left", {0, 0, 1000, 600}, true}, {"right", {1000, 0, 600, 400}, false}}));
        host.recordings_root = dir.path() / "recordings";
        host.start_interaction_monitor = [](RecordingInteractionsCaptureTarget const& t, std::filesystem::path const& movie,
                                            std::uint64_t start) {
            return start_recording_interaction_monitor(t, movie, start, false);
        };
    }
    void TearDown() override { (void)stop_screen_recording(host); }

    std::uint32_t display_id(std::string const& name) {
        auto displays = platform::capture::list_displays();
        EXPECT_TRUE(displays) << displays.error();
        if (displays)
            for (auto& d : *displays)
                if (d.name == name) return d.id;
        ADD_FAILURE() << "no display " << name;
        return 0;
    }

    // Records while `act` runs; answers the log's path.
    std::filesystem::path record(ScreenRecordingSource source, std::function<void()> const& act) {
        ScreenRecordingStartOptions options;
        options.source = source;
        auto started = start_screen_recording(host, options);
        EXPECT_TRUE(started) << started.error();
        if (!started) return {};
        std::this_thread::sleep_for(300ms);
        act();
        std::this_thread::sleep_for(300ms);
        auto stopped = stop_screen_recording(host);
        EXPECT_TRUE(stopped) << stopped.error();
        auto const folder = std::filesystem::path((*started)["folder"].get<std::string>());
        auto offsets = nlohmann::json::parse(*platform::fs::read_file(folder / "recording-offsets.v1.json"));
        EXPECT_EQ(offsets["interactions"], (nlohmann::json{{"file", "recording-interactions.v1.jsonl"}}));
        return folder / kInteractionsFileName;
    }

    static std::vector<nlohmann::json> lines_of(std::filesystem::path const& log, std::string const& type) {
        auto lines = testing::read_strict_lines(*platform::fs::read_file(log));
        EXPECT_TRUE(lines) << lines.error();
        std::vector<nlohmann::json> out;
        if (lines)
            for (auto& l : *lines)
                if (l["type"] == type) out.push_back(l);
        return out;
    }
};

TEST_F(InteractionMonitorGui, SecondMonitorClicksKeysAndOwnWindows) {
    // A window of this process over part of the right monitor: its clicks are not the user's.
    auto own = PatternClient::start({.rect = {1400, 250, 150, 100}, .animate = false, .pid = long(::getpid())});
    ASSERT_TRUE(own) << own.error();
    // Its named cursor lets the sampler write there: the shape changes while the event path
    // sees nothing.
    ::Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    Cursor hand = XCreateFontCursor(dpy, 60);  // XC_hand2
    XFixesSetCursorName(dpy, hand, "hand2");
    XDefineCursor(dpy, static_cast<Window>((*own)->window()), hand);
    XSync(dpy, False);
    struct Close {
        ::Display* d;
        ~Close() { XCloseDisplay(d); }
    } close{dpy};
    ScreenRecordingSource source;
    source.display_id = display_id("right");
    auto log = record(source, [] {
        xdotool({"mousemove", "1300", "100"});
        std::this_thread::sleep_for(100ms);
        xdotool({"click", "1"});
        std::this_thread::sleep_for(1000ms);
        xdotool({"click", "--repeat", "3", "--delay", "60", "1"});
        std::this_thread::sleep_for(800ms);
        xdotool({"click", "4"});  // a wheel step
        xdotool({"click", "3"});
        xdotool({"mousemove", "300", "100", "click", "1"});  // on the left monitor
        xdotool({"mousemove", "1450", "300", "click", "1"});  // on our own window
        std::this_thread::sleep_for(300ms);
        xdotool({"mousemove", "1200", "50"});
        xdotool({"key", "ctrl+c", "shift+a", "ctrl+space"});
        std::this_thread::sleep_for(1000ms);  // at rest
    });
    auto all = testing::read_strict_lines(*platform::fs::read_file(log));
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ((*all)[0].dump(),
              R"({"height":400,"origin_top_y":0.0,"origin_x":1000.0,"origin_y":200.0,"scale":1.0,"type":"metadata","width":600})");
    std::vector<std::string> clicks;
    for (auto& l : lines_of(log, "mouse_click")) {
        clicks.push_back(l["interaction_type"].get<std::string>() + "/" + l["button"].get<std::string>() + "/" +
                         l["state"].get<std::string>());
        EXPECT_EQ(l["x"], 1300.0);
        EXPECT_EQ(l["y"], 500.0);  // 600 − 100, y upward
    }
    EXPECT_EQ(clicks, (std::vector<std::string>{"click/left/down", "mouseup/left/up", "click/left/down", "mouseup/left/up",
                                                "double-click/left/down", "mouseup/left/up", "double-click/left/down",
                                                "mouseup/left/up", "right-click/right/down", "mouseup/right/up"}));
    auto keys = lines_of(log, "keystroke");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["key"], "c");
    EXPECT_EQ(keys[0]["modifiers"], (nlohmann::json{"Control"}));
    // The sampler sees the pointer over our own window, and at rest writes once a pass.
    bool over_own = false;
    std::size_t resting = 0;
    for (auto& l : lines_of(log, "mouse_move")) {
        if (l["x"] == 1450.0 && l["y"] == 300.0 && l.value("cursor_type", "") == "pointer") over_own = true;
        if (l["x"] == 1200.0 && l["y"] == 550.0) ++resting;
    }
    EXPECT_TRUE(over_own);
    EXPECT_GE(resting, 20u);
    EXPECT_LE(resting, 45u);

    // The effects reader places the clicks where xdotool clicked on the captured monitor.
    auto file = effects::zoom::RecordingInteractionsFile::load_from_path(log.string());
    ASSERT_TRUE(file) << file.error();
    ASSERT_FALSE(file->clicks.empty());
    EXPECT_NEAR(file->clicks[0].x, 0.5, 1e-9);   // (1300 − 1000) / 600
    EXPECT_NEAR(file->clicks[0].y, 0.25, 1e-9);  // 100 of 400 from the top
    auto zooms = effects::zoom::generate_recording_zoom_effects({log.string(), std::nullopt, std::nullopt});
    ASSERT_TRUE(zooms) << zooms.error();
    ASSERT_FALSE(zooms->empty());
    EXPECT_NEAR((*zooms)[0].anchor_x, 0.5, 0.05);
}

TEST_F(InteractionMonitorGui, WindowRecordingBoundsAndStartInTheFuture) {
    auto window = PatternClient::start({.rect = {200, 100, 400, 300}, .animate = false, .title = "target"});
    ASSERT_TRUE(window) << window.error();
    ScreenRecordingSource source;
    source.kind = "window";
    source.window_id = (*window)->window();
    auto log = record(source, [] {
        xdotool({"mousemove", "300", "250", "click", "1"});
        xdotool({"mousemove", "700", "250", "click", "1"});  // beside the window
    });
    auto all = testing::read_strict_lines(*platform::fs::read_file(log));
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ((*all)[0].dump(),
              R"({"height":300,"origin_top_y":100.0,"origin_x":200.0,"origin_y":200.0,"scale":1.0,"type":"metadata","width":400})");
    auto clicks = lines_of(log, "mouse_click");
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0]["x"], 300.0);
    EXPECT_EQ(clicks[0]["y"], 350.0);
    auto file = effects::zoom::RecordingInteractionsFile::load_from_path(log.string());
    ASSERT_TRUE(file) << file.error();
    EXPECT_NEAR(file->clicks.at(0).x, 0.25, 1e-9);
    EXPECT_NEAR(file->clicks.at(0).y, 0.5, 1e-9);

    // A start time ahead of the clock: every line is at time 0.
    RecordingInteractionsCaptureTarget target;
    target.bounds = CaptureBounds{0, 0, 1000, 600};
    std::filesystem::create_directories(dir.path() / "future");
    auto monitor = start_recording_interaction_monitor(target, dir.path() / "future" / "screen.mov",
                                                       platform::unix_ms() + 3'600'000, false);
    ASSERT_TRUE(monitor) << monitor.error();
    xdotool({"mousemove", "100", "100", "key", "ctrl+v"});
    std::this_thread::sleep_for(200ms);
    auto const path = (*monitor)->path();
    monitor->reset();
    auto future = testing::read_strict_lines(*platform::fs::read_file(path));
    ASSERT_TRUE(future) << future.error();
    ASSERT_GE(future->size(), 2u);
    for (auto& l : *future) EXPECT_EQ(l["time_ms"], 0) << l.dump();
}


// A GTK window whose regions set named cursors (the toolkit names them through XFixes); the
// first region's cursor changes while the pointer rests on it.
constexpr char kCursorApp[] = R"PY(
import signal, sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk, GLib
win = Gtk.Window(title="cursors")
win.move(0, 0)
box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
boxes = []
for name in ["text", "pointer", "crosshair", "grab", "grabbing", "not-allowed", "ew-resize", "ns-resize", "default", "wait"]:
    eb = Gtk.EventBox()
    eb.set_size_request(80, 80)
    eb.connect("realize", lambda w, n=name: w.get_window().set_cursor(Gdk.Cursor.new_from_name(w.get_display(), n)))
    box.pack_start(eb, False, False, 0)
    boxes.append(eb)
def change():
    boxes[0].get_window().set_cursor(Gdk.Cursor.new_from_name(boxes[0].get_display(), "pointer"))
    return False
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, change)
win.connect("map-event", lambda *a: open(sys.argv[1], "w").close())
win.add(box)
win.show_all()
Gtk.main()
)PY";

TEST_F(InteractionMonitorGui, GtkCursorRegionsGiveTheirTypes) {
    ASSERT_TRUE(platform::fs::write_file_atomic(dir.path() / "cursors.py", kCursorApp));
    auto const mapped = dir.path() / "mapped";
    auto app = platform::process::spawn({"/usr/bin/python3", {(dir.path() / "cursors.py").string(), mapped.string()}});
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(mapped); }, 20s));
    std::this_thread::sleep_for(300ms);
    RecordingInteractionsCaptureTarget target;
    target.bounds = CaptureBounds{0, 0, 1600, 600};
    target.main_display_height = 600;
    std::filesystem::create_directories(dir.path() / "cursors");
    std::uint64_t const started = platform::unix_ms();
    auto monitor = start_recording_interaction_monitor(target, dir.path() / "cursors" / "screen.mov", started, false);
    ASSERT_TRUE(monitor) << monitor.error();
    for (int i = 9; i >= 0; --i) {
        xdotool({"mousemove", std::to_string(40 + 80 * i), "40"});
        std::this_thread::sleep_for(150ms);
    }
    // At rest on the first region, its cursor changes: the next sampler pass writes it.
    std::uint64_t const signalled = platform::unix_ms();
    ::kill(app->pid(), SIGUSR1);
    std::this_thread::sleep_for(300ms);
    auto const log = (*monitor)->path();
    monitor->reset();
    std::vector<std::string> types;
    std::optional<std::uint64_t> changed_at;
    for (auto& l : lines_of(log, "mouse_move")) {
        std::string const type = l.value("cursor_type", "<none>");
        if (l["y"] != 560.0) continue;
        if (types.empty() || types.back() != type) types.push_back(type);
        if (l["x"] == 40.0 && type == "pointer" && !changed_at) changed_at = l["time_ms"].get<std::uint64_t>();
    }
    std::vector<std::string> const want = {"<none>", "arrow", "resize-ns", "resize-ew", "not-allowed", "closed-hand",
                                           "open-hand", "crosshair", "pointer", "text", "pointer"};
    EXPECT_EQ(types, want);
    ASSERT_TRUE(changed_at);
    // The toolkit's change reaches the log by the sampler, with no pointer movement.
    EXPECT_LE(started + *changed_at, signalled + 250);
}

}  // namespace
}  // namespace fendra::recording::macos::telemetry
