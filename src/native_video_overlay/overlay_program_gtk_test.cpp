// The fendra program itself (its start-up, commands and GTK shell, with a test page in place of
// the front-end bundle) under Xvfb and a private PulseAudio server: the page plays, pauses and
// seeks a preview session whose frames carry their index, and the overlay's expand button is
// clicked with xdotool. The page reports through the program's log.
#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/media/testing/index_clip.h"
#include "platform/process/process.h"
#include "platform/shell/gtk/test_display.h"
#include "src/native_video_overlay/overlay_state.h"
#include "src/previewserve/video_pump_test_support.h"
#include "src/previewserve/video_test_support.h"

#include "platform/capture/testing/capture_peers.h"

namespace fendra::native_video_overlay {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The page: one preview session over `CLIP` and `TONE`, driven through the program's commands.
// Each step is reported as a log line "overlay-page {json}".
constexpr char const* kPageScript = R"JS(
const f = window.__FENDRA__;
const say = (value) => f.invoke('plugin:log|log', { level: 3, message: 'overlay-page ' + JSON.stringify(value) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rect = { x: 0, y: 0, width: 800, height: 450, devicePixelRatio: 1, visible: true, hasStarted: true };
let playing = false;
const place = (expanded) => f.invoke('macos_native_video_overlay_set_rect', { ...rect, expanded, playing });
window.addEventListener('native-overlay:toggle-expanded', async (e) => {
  await place(e.detail.expanded);
  say({ step: 'expanded', detail: e.detail });
});
async function main() {
  const { id } = await f.invoke('previewserve_create_session', { kind: 'main' });
  const sessionId = id;
  const snapshot = () => f.invoke('previewserve_clock_snapshot', {});
  await f.invoke('previewserve_set_foreground', { id });
  await f.invoke('previewserve_set_graph', { sessionId, graph: GRAPH });
  for (let i = 0; i < 200; ++i) {
    if (await f.invoke('previewserve_audio_is_ready_for_position', { sessionId, positionMs: 3900 })) break;
    await sleep(50);
  }
  await f.invoke('previewserve_video_set_config', { sessionId, baseVideoPath: CLIP, width: 800, height: 450,
    frameFormat: 'nv12', cameraOverlay: { enabled: false, bubblePosition: 'bottom-right', bubbleSizePercent: 0.24,
    bubblePaddingPercentMinSide: 0.04 } });
  playing = true;
  await place(false);
  await f.invoke('previewserve_video_set_pump_enabled', { sessionId, enabled: true });
  await f.invoke('previewserve_transport_play', { sessionId, startMs: 0 });
  await sleep(1000);
  say({ step: 'playing', clock: await snapshot(), innerHeight: window.innerHeight });
  await sleep(1500);  // the test looks at the screen meanwhile
  await f.invoke('previewserve_transport_pause', { sessionId });
  playing = false;
  await place(false);
  // The engine takes the pause on its own thread.
  let paused = await snapshot();
  for (let i = 0; i < 100 && paused.playing; ++i) {
    await sleep(20);
    paused = await snapshot();
  }
  await sleep(500);
  say({ step: 'paused', clock: paused, later: await snapshot() });
  await f.invoke('previewserve_transport_seek', { sessionId, positionMs: 2000 });
  await f.invoke('previewserve_video_render_rgba_frame_from_graph', { sessionId, positionMs: 2000, frameNumber: 60,
    targetTimeNs: 2000000000 });
  say({ step: 'seeked', clock: await snapshot() });
}
main().catch((e) => say({ step: 'failed', error: String(e) }));
)JS";

std::string tool(std::string program, std::vector<std::string> args) {
    auto out = platform::process::run({std::move(program), std::move(args)});
    return out && out->success() ? out->stdout_bytes : "";
}

// The page's reports so far, from the program's log file.
std::vector<Json> page_reports(std::filesystem::path const& log) {
    std::vector<Json> out;
    std::ifstream in(log);
    std::string const marker = "overlay-page ";
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(marker);
        if (at == std::string::npos) continue;
        auto value = Json::parse(line.substr(at + marker.size()), nullptr, false);
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
}

std::optional<Json> wait_for_step(std::filesystem::path const& log, std::string const& step,
                                  std::chrono::seconds limit = 30s) {
    std::optional<Json> found;
    platform::capture::testing::wait_until(
        [&] {
            for (auto& r : page_reports(log))
                if (r["step"] == step || r["step"] == "failed") found = r;
            return found.has_value();
        },
        limit);
    return found;
}

// The frame index shown in a screen rectangle (x, y from the top-left), from a screenshot.
std::optional<int> shown_index(int x, int y, int w, int h, std::string const& name) {
    auto shot = std::filesystem::path(FENDRA_BUILD_DIR) / "test-artifacts" / name;
    std::filesystem::create_directories(shot.parent_path());
    if (tool("import", {"-window", "root", shot.string()}).empty() && !std::filesystem::exists(shot)) return std::nullopt;
    auto* png = cairo_image_surface_create_from_png(shot.c_str());
    std::optional<int> index;
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS && x + w <= cairo_image_surface_get_width(png) &&
        y + h <= cairo_image_surface_get_height(png)) {
        int const stride = cairo_image_surface_get_stride(png);
        platform::media::ImageView view;
        view.format = platform::media::PixelFormat::Bgra;  // cairo's ARGB32 in memory
        view.width = w;
        view.height = h;
        view.data[0] = cairo_image_surface_get_data(png) + y * stride + x * 4;
        view.stride[0] = stride;
        index = platform::media::testing::read_frame_index(view);
    }
    cairo_surface_destroy(png);
    return index;
}

TEST(OverlayProgramGui, APageOfTheProgramPlaysPausesSeeksAndExpandsThePreview) {
    auto display = platform::shell::testing::TestDisplay::ensure();
    ASSERT_TRUE(display) << display.error();
    auto dir = platform::fs::TempDir::create("overlay-program");
    ASSERT_TRUE(dir);
    auto pulse = platform::capture::testing::PulseServer::start(dir->path() / "pulse");
    ASSERT_TRUE(pulse) << pulse.error();
    auto clip = previewserve::testing::clip("30fps");  // 1920 x 1080, 4 s, frame k shows index k
    auto tone = (dir->path() / "tone.wav").string();
    ASSERT_TRUE(previewserve::testing::make_tone(tone));

    auto graph = previewserve::testing::tone_and_clip_graph(tone, clip, 4000);
    auto page = dir->path() / "page.html";
    {
        std::ofstream out(page);
        out << "<!doctype html><html><body style=\"margin:0;background:#ff00ff\"><script>\nconst CLIP = "
            << Json(clip).dump() << ";\nconst GRAPH = " << graph.dump() << ";\n"
            << kPageScript << "</script></body></html>\n";
    }
    auto runtime = dir->path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto log = dir->path() / "data" / "app.fendra.desktop" / "logs" / "Fendra.log";

    // The program runs on a thread of its own, which waits for it; the flag ends it.
    std::atomic<bool> stop = false;
    std::atomic<int> pid = 0;
    std::optional<platform::process::Output> ended;
    std::string spawn_error;
    std::thread runner([&] {
        platform::process::Command launch{
            .program = std::string(FENDRA_BUILD_DIR) + "/test_programs/fendra-test-page",
            .args = {page.string()},
            .env = {{"XDG_DATA_HOME", (dir->path() / "data").string()},
                    {"XDG_CONFIG_HOME", (dir->path() / "config").string()},
                    {"XDG_RUNTIME_DIR", runtime.string()}}};
        auto child = platform::process::spawn(launch);
        if (!child) {
            spawn_error = child.error();
            return;
        }
        pid = child->pid();
        auto out = child->wait(&stop);
        if (out) ended = std::move(*out);
    });
    struct Stop {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Stop() {
            flag = true;
            thread.join();
        }
    } stopper{stop, runner};

    // Off the video, so the controls stay hidden while it plays.
    tool("xdotool", {"mousemove", "1", "1000"});
    auto playing = wait_for_step(log, "playing");
    ASSERT_TRUE(playing) << spawn_error << " " << (ended ? ended->stderr_bytes : "");
    ASSERT_EQ((*playing)["step"], "playing") << playing->dump();
    EXPECT_TRUE((*playing)["clock"]["playing"].get<bool>()) << playing->dump();
    // The page's top-left on the screen: the web view is the bottom of the program's window, below
    // its menu bar.
    auto id = tool("xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(pid.load()), "--name", "^Fendra$"});
    auto info = tool("xwininfo", {"-id", id.substr(0, id.find('\n'))});
    std::smatch m;
    int wx = 0, wy = 0, wh = 0;
    if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) wx = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) wy = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Height:\s+(\d+))"))) wh = std::stoi(m[1]);
    int const px = wx, py = wy + wh - (*playing)["innerHeight"].get<int>();
    ASSERT_GT(wh, 450) << info;

    // Playing: the overlay shows frames of the clip at the page's rectangle, and they move on.
    auto first = shown_index(px, py, 800, 450, "overlay-program-playing-1.png");
    ASSERT_TRUE(first);
    std::optional<int> second;
    platform::capture::testing::wait_until(
        [&] { return (second = shown_index(px, py, 800, 450, "overlay-program-playing-2.png")) > first; }, 1200ms);
    ASSERT_TRUE(second);
    auto const reported = (*playing)["clock"]["positionMs"].get<double>();
    EXPECT_GT(reported, 0);
    EXPECT_GT(*first, 0);
    EXPECT_GT(*second, *first) << "clock at " << reported << " ms";
    EXPECT_LT(*second, 120);

    // Paused: the clock stands still.
    auto paused = wait_for_step(log, "paused");
    ASSERT_TRUE(paused);
    ASSERT_EQ((*paused)["step"], "paused") << paused->dump();
    EXPECT_FALSE((*paused)["clock"]["playing"].get<bool>());
    EXPECT_EQ((*paused)["clock"]["positionMs"], (*paused)["later"]["positionMs"]);
    EXPECT_GT((*paused)["clock"]["positionMs"].get<double>(), reported);

    // Seeked while paused: the clock and the overlay stand at 2 s, frame 60.
    auto seeked = wait_for_step(log, "seeked");
    ASSERT_TRUE(seeked);
    ASSERT_EQ((*seeked)["step"], "seeked") << seeked->dump();
    EXPECT_EQ((*seeked)["clock"]["positionMs"], 2000);
    std::optional<int> at_seek;
    platform::capture::testing::wait_until(
        [&] { return (at_seek = shown_index(px, py, 800, 450, "overlay-program-seeked.png")) == 60; }, 5s);
    EXPECT_EQ(at_seek, 60);

    // The overlay's expand button (pinned while paused): the page gets the event and expands.
    auto expand = control_layout_in({0, 0, 800, 450}).expand;
    int ex = px + int(expand.x + expand.width / 2), ey = py + int(450 - (expand.y + expand.height / 2));
    tool("xdotool", {"mousemove", std::to_string(ex), std::to_string(ey)});
    std::this_thread::sleep_for(100ms);
    tool("xdotool", {"click", "1"});
    auto expanded = wait_for_step(log, "expanded", 10s);
    ASSERT_TRUE(expanded);
    EXPECT_EQ((*expanded)["detail"], (Json{{"windowLabel", "main"}, {"expanded", true}}));
    tool("xdotool", {"mousemove", "1", "1000"});
}

}  // namespace
}  // namespace fendra::native_video_overlay
