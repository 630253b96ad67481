// Focused text inputs of a GTK application over a private session bus (its accessibility bus
// started by activation) under a private Xvfb, driven by xdotool.
#include "src/recording/telemetry/focus_monitor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/base/time.h"
#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/effects/interaction_log.h"
#include "src/recording/telemetry/testing/strict_lines.h"

namespace fendra::recording::macos::telemetry {
namespace {

using platform::capture::testing::wait_until;
using platform::capture::testing::XvfbServer;
using namespace std::chrono_literals;

// Two entries, a text view, a password entry and a button in a window at (100, 80); once shown
// it writes each widget's allocation inside the window to the file given as its argument.
constexpr char kApp[] = R"PY(
import json, sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
GLib.set_prgname("focus-fixture")
win = Gtk.Window(title="Focus fixture")
win.move(100, 80)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
box.set_border_width(16)
widgets = {"first": Gtk.Entry(), "second": Gtk.Entry(), "notes": Gtk.TextView(), "secret": Gtk.Entry(),
           "button": Gtk.Button(label="Go")}
widgets["notes"].set_size_request(300, 80)
widgets["secret"].set_visibility(False)
for w in widgets.values():
    box.pack_start(w, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
def report():
    out = {}
    for name, w in widgets.items():
        x, y = w.translate_coordinates(win, 0, 0)
        a = w.get_allocation()
        out[name] = [x, y, a.width, a.height]
    with open(sys.argv[1] + ".tmp", "w") as f:
        json.dump(out, f)
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    return False
GLib.timeout_add(500, report)
Gtk.main()
)PY";

void xdotool(std::vector<std::string> args) {
    auto out = platform::process::run({"xdotool", std::move(args)});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
}

// The window's place on the screen, as xwininfo reports it.
std::pair<int, int> window_origin(std::string const& title) {
    auto out = platform::process::run({"xwininfo", {"-name", title}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    int x = 0, y = 0;
    if (!out) return {x, y};
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        if (auto at = line.find("Absolute upper-left X:"); at != std::string::npos) x = std::stoi(line.substr(at + 22));
        if (auto at = line.find("Absolute upper-left Y:"); at != std::string::npos) y = std::stoi(line.substr(at + 22));
    }
    return {x, y};
}

TEST(FocusMonitorGui, TextInputsOfAGtkApplication) {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("focus-monitor");
    auto x = XvfbServer::start(1000, 600);
    ASSERT_TRUE(x) << x.error();
    // A session bus of the test's own; the accessibility bus comes up through its activation.
    std::string const bus = "unix:path=" + (dir.path() / "bus").string();
    auto daemon = platform::process::spawn({"dbus-daemon", {"--session", "--nofork", "--address=" + bus}});
    ASSERT_TRUE(daemon) << daemon.error();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir.path() / "bus"); }));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    } unset;

    ASSERT_TRUE(platform::fs::write_file_atomic(dir.path() / "app.py", kApp));
    auto const layout_path = dir.path() / "layout.json";
    auto app = platform::process::spawn({"/usr/bin/python3", {(dir.path() / "app.py").string(), layout_path.string()}});
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(layout_path); }, 20s));
    auto layout = nlohmann::json::parse(*platform::fs::read_file(layout_path));
    auto [wx, wy] = window_origin("Focus fixture");

    RecordingInteractionsCaptureTarget target;
    target.bounds = CaptureBounds{0, 0, 1000, 600};
    target.output_metrics = CaptureOutputMetrics{1.0, 1000, 600};
    target.main_display_height = 600;
    std::filesystem::create_directories(dir.path() / "rec");
    auto monitor = start_recording_interaction_monitor(target, dir.path() / "rec" / "screen.mov", platform::unix_ms(), true);
    ASSERT_TRUE(monitor) << monitor.error();
    auto const log_path = (*monitor)->path();

    auto centre = [&, wx = wx, wy = wy](char const* name) {
        auto const& r = layout[name];
        return std::pair{wx + r[0].get<int>() + r[2].get<int>() / 2, wy + r[1].get<int>() + r[3].get<int>() / 2};
    };
    auto click = [&](char const* name) {
        auto [cx, cy] = centre(name);
        xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
        std::this_thread::sleep_for(400ms);
    };
    auto starts = [&] {
        std::vector<nlohmann::json> out;
        auto lines = testing::read_strict_lines(*platform::fs::read_file(log_path));
        EXPECT_TRUE(lines) << lines.error();
        if (lines)
            for (auto& l : *lines)
                if (l["type"] == "focus_start") out.push_back(l);
        return out;
    };
    click("first");
    ASSERT_TRUE(wait_until([&] { return starts().size() >= 1; })) << *platform::fs::read_file(log_path);
    xdotool({"type", "--delay", "15", "hello there, world"});
    click("first");  // the same field again
    click("second");
    click("notes");
    click("secret");
    xdotool({"type", "--delay", "15", "hunter2"});
    click("button");
    xdotool({"type", "--delay", "15", "nothing"});
    std::this_thread::sleep_for(300ms);
    monitor->reset();

    auto lines = testing::read_strict_lines(*platform::fs::read_file(log_path));
    ASSERT_TRUE(lines) << lines.error();
    std::vector<nlohmann::json> focus;
    for (auto& l : *lines)
        if (l["type"] == "focus_start" || l["type"] == "focus_active") focus.push_back(l);
    auto s = starts();
    ASSERT_EQ(s.size(), 3u) << *platform::fs::read_file(log_path);
    char const* names[] = {"first", "second", "notes"};
    char const* roles[] = {"AXTextField", "AXTextField", "AXTextArea"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i]["id"], fmt::format("focus-input-{}", i + 1));
        EXPECT_EQ(s[i]["role"], roles[i]);
        EXPECT_EQ(s[i]["app_name"], "focus-fixture");
        auto const& r = layout[names[i]];
        EXPECT_EQ(s[i]["rect"], (nlohmann::json{{"x", double(wx + r[0].get<int>())}, {"y", double(wy + r[1].get<int>())},
                                                {"w", r[2].get<double>()}, {"h", r[3].get<double>()}}))
            << names[i];
    }
    // Typing into the first field: activity with its id, at least 100 ms apart; none after the
    // password field or the button took focus.
    std::uint64_t last = 0;
    int active = 0;
    std::string current;
    for (auto& l : focus) {
        if (l["type"] == "focus_start") {
            current = l["id"];
            last = 0;
            continue;
        }
        ++active;
        EXPECT_EQ(l["id"], "focus-input-1");
        std::uint64_t const t = l["time_ms"];
        if (last) {
            EXPECT_GE(t - last, 100u);
        }
        last = t;
    }
    EXPECT_GE(active, 2);

    // The effects reader puts the fields where they are on the frame.
    auto file = effects::zoom::RecordingInteractionsFile::load_from_path(log_path.string());
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->focused_inputs.size(), 3u);
    ASSERT_TRUE(file->focused_inputs[0].rect);
    auto const& first = layout["first"];
    EXPECT_NEAR(file->focused_inputs[0].rect->x, (wx + first[0].get<int>()) / 1000.0, 1e-9);
    EXPECT_NEAR(file->focused_inputs[0].rect->y, (wy + first[1].get<int>()) / 600.0, 1e-9);
}

}  // namespace
}  // namespace fendra::recording::macos::telemetry
