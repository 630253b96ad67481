// The frame pump in the real GTK window under Xvfb with PulseAudio: 60 s of a 1080p30 file with
// audio played through the pump at 1920 x 1080, then ffplay playing the same file in the same
// display and sound server. Prints frames drawn over frames expected, the longest gap between
// draws, |frame position - engine clock| at draw (p50, p99), main-thread drawing ms per frame, and
// ffplay's dropped frames and A-V drift from its status line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/shell/app.h"
#include "platform/shell/backend_gtk.h"
#include "platform/shell/gtk/asset_pack.h"
#include "platform/shell/gtk/test_display.h"
#include "platform/ui/render.h"
#include "platform/ui/testing/on_main.h"
#include "src/commands/dispatcher.h"
#include "src/native_video_overlay/overlay_view.h"
#include "src/previewserve/preview_server.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace ps = fendra::previewserve;
namespace nvo = fendra::native_video_overlay;

namespace {

constexpr int kSeconds = 60;

bool run(std::string program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
         std::string* err = nullptr) {
    auto out = platform::process::run({std::move(program), std::move(args), std::nullopt, std::move(env)});
    if (err && out) *err = out->stderr_bytes;
    return out && out->success();
}

Json invoke(platform::shell::App& app, std::string const& name, Json args) {
    std::promise<platform::shell::Answer> promise;
    auto future = promise.get_future();
    platform::shell::Invocation inv;
    inv.command = name;
    inv.payload = platform::shell::Payload::from_json(std::move(args));
    inv.window_label = inv.webview_label = "main";
    inv.responder = platform::shell::Responder([&](platform::shell::Answer a) { promise.set_value(std::move(a)); });
    (void)app.run_on_main_thread([&app, inv = std::move(inv)]() mutable { app.invoke(std::move(inv)); });
    auto answer = future.get();
    if (!answer.ok) std::fprintf(stderr, "%s: %s\n", name.c_str(), answer.value.dump().c_str());
    return answer.value;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
    auto display = platform::shell::testing::TestDisplay::ensure();
    if (!display) return std::fprintf(stderr, "%s\n", display.error().c_str()), 1;
    auto dir = *platform::fs::TempDir::create("bench-overlay-pump");
    auto runtime = dir.path() / "pulse-runtime";
    std::filesystem::create_directories(runtime);
    std::vector<std::pair<std::string, std::string>> env = {{"XDG_RUNTIME_DIR", runtime.string()},
                                                            {"HOME", dir.path().string()}};
    if (!run("pulseaudio", {"--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit=yes", "-n",
                            "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=bench_sink"},
             env))
        return std::fprintf(stderr, "pulseaudio did not start\n"), 1;
    auto socket = runtime / "pulse" / "native";
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    std::string server = "unix:" + socket.string();
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    ::setenv("PULSE_SINK", "bench_sink", 1);

    auto movie = (dir.path() / "movie.mp4").string();
    std::fprintf(stderr, "making %d s of 1080p30 with audio...\n", kSeconds);
    if (!run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc2=size=1920x1080:rate=30:duration={}", kSeconds),
                        "-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", kSeconds),
                        "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", movie}))
        return std::fprintf(stderr, "ffmpeg failed\n"), 1;

    auto state = std::make_shared<ps::PreviewServeState>();
    platform::shell::Builder builder;
    builder.invoke_handler(fendra::commands::dispatch);
    builder.setup([state](platform::shell::App& app) -> platform::Result<void> {
        app.manage(state);
        return {};
    });
    auto pack = platform::shell::AssetPack::parse_owned(
        platform::shell::AssetPack::build({{"index.html", "<!doctype html><body style='background:#222'></body>"}}));
    auto backend = platform::shell::make_gtk_backend(
        {.assets = std::make_shared<platform::shell::AssetPack const>(std::move(*pack)), .single_instance = false});
    if (!backend) return std::fprintf(stderr, "%s\n", backend.error().c_str()), 1;
    platform::shell::Context context;
    context.config.product_name = "Fendra";
    context.config.version = "1.0.0";
    context.config.identifier = "dev.bench.overlaypump";
    context.config.windows = {platform::shell::WindowConfig{"main", "index.html", "Fendra", 1000, 600, true}};
    context.args = {"fendra"};
    context.paths.app_data_dir = dir.path() / "data";
    context.paths.app_config_dir = dir.path() / "config";
    context.paths.app_log_dir = dir.path() / "logs";
    auto built = builder.build(std::move(context), std::move(*backend));
    if (!built) return std::fprintf(stderr, "%s\n", built.error().c_str()), 1;
    auto& app = **built;

    struct Draw {
        std::uint64_t pts;
        double at;
        double clock_ms;
        double held_ms;  // render cursor less clock: what the audio output held at the draw
    };
    std::mutex mutex;
    std::vector<Draw> draws;
    double draw_seconds = 0;
    std::uint64_t draw_count = 0;
    std::thread driver([&] {
        std::this_thread::sleep_for(1500ms);
        auto id = invoke(app, "previewserve_create_session", {{"kind", "main"}})["id"].get<std::string>();
        invoke(app, "previewserve_set_foreground", {{"id", id}});
        Json graph{{"version", 1},
                   {"audioTracks",
                    {{{"trackKey", "a"}, {"muted", false},
                      {"segments", {{{"absPath", movie}, {"compStartMs", 0}, {"compEndMs", kSeconds * 1000},
                                     {"sourceStartMs", 0}, {"playbackSpeed", 1}, {"volume", 1}}}}}}},
                   {"videoMain", {{{"absPath", movie}, {"compStartMs", 0}, {"compEndMs", kSeconds * 1000},
                                   {"sourceStartMs", 0}, {"playbackSpeed", 1}, {"kind", "normal"}}}},
                   {"videoCamera", Json::array()},
                   {"videoMainZoomEffects", Json::array()},
                   {"videoMainClickIndicators", Json::array()}};
        invoke(app, "previewserve_set_graph", {{"sessionId", id}, {"graph", graph}});
        for (int i = 0; i < 1000; ++i) {
            if (invoke(app, "previewserve_audio_is_ready_for_position", {{"sessionId", id}, {"positionMs", 5000}}) == Json(true)) break;
            std::this_thread::sleep_for(10ms);
        }
        invoke(app, "previewserve_video_set_config",
               {{"sessionId", id}, {"baseVideoPath", movie}, {"width", 1920}, {"height", 1080}, {"frameFormat", "nv12"},
                {"cameraOverlay", {{"enabled", false}, {"bubblePosition", "bottom-right"}, {"bubbleSizePercent", 0.24},
                                   {"bubblePaddingPercentMinSide", 0.04}}}});
        invoke(app, "macos_native_video_overlay_set_rect",
               {{"x", 20}, {"y", 20}, {"width", 960}, {"height", 540}, {"devicePixelRatio", 1}, {"expanded", false},
                {"playing", true}, {"visible", true}});
        auto playback = state->inner.with_lock([](ps::PreviewServeInner& i) { return i.audio_engine->playback_state(); });
        platform::ui::testing::on_main(app, [&] {
            auto base = nvo::ensure_base_layer(*nvo::find_overlay_view({&app, "main"}));
            base->set_draw_observer([&, playback](std::uint64_t pts, double) {
                auto rate = playback->sample_rate.load();
                double clock = double(ps::audio::frames_to_ms(ps::audio::clock_frames(*playback), rate));
                double cursor = double(ps::audio::frames_to_ms(playback->cursor_frames.load(), rate));
                double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                std::lock_guard lock(mutex);
                draws.push_back({pts, now, clock, cursor - clock});
            });
        });
        auto before = platform::ui::draw_stats();
        invoke(app, "previewserve_video_set_pump_enabled", {{"sessionId", id}, {"enabled", true}});
        invoke(app, "previewserve_transport_play", {{"sessionId", id}, {"startMs", 0}});
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds) + 500ms);
        invoke(app, "previewserve_transport_pause", {{"sessionId", id}});
        auto after = platform::ui::draw_stats();
        draw_seconds = after.draw_seconds - before.draw_seconds;
        draw_count = after.draws - before.draws;
        std::this_thread::sleep_for(300ms);
        app.exit(0);
    });
    (void)app.run();
    driver.join();

    std::vector<double> gaps, offsets, signed_offsets, held;
    std::uint64_t last_pts = 0;
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < draws.size(); ++i) {
        if (i && draws[i].pts == last_pts) continue;
        ++distinct;
        last_pts = draws[i].pts;
        offsets.push_back(std::abs(draws[i].clock_ms - double(draws[i].pts)));
        signed_offsets.push_back(draws[i].clock_ms - double(draws[i].pts));
        held.push_back(draws[i].held_ms);
        if (i) gaps.push_back((draws[i].at - draws[i - 1].at) * 1000);
    }
    double longest = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    std::printf("pump: %zu/%d frames drawn, longest gap %.1f ms (goal 66.7), |frame - clock| p50 %.1f ms p99 %.1f ms "
                "(goal 33), drawing %.2f ms per draw over %llu draws (goal 8.3)\n",
                distinct, kSeconds * 30, longest, percentile(offsets, 0.5), percentile(offsets, 0.99),
                draw_count ? draw_seconds * 1000 / double(draw_count) : 0.0, static_cast<unsigned long long>(draw_count));
    // Where the offset comes from: clock - pts is 0 to 33.3 ms for a frame drawn within its own
    // period; the audio output's latency is what the clock already takes off the cursor.
    std::printf("pump: clock - pts p1 %.1f p50 %.1f p99 %.1f ms; audio output latency at draw p50 %.1f ms\n",
                percentile(signed_offsets, 0.01), percentile(signed_offsets, 0.5), percentile(signed_offsets, 0.99),
                percentile(held, 0.5));

    // The peer: ffplay with the same file, display and server; its last status line.
    std::string err;
    run("ffplay", {"-autoexit", "-t", std::to_string(kSeconds), "-x", "960", "-y", "540", "-stats", movie}, {}, &err);
    std::replace(err.begin(), err.end(), '\r', '\n');
    std::string last;
    for (std::size_t pos = 0; pos < err.size();) {
        auto end = err.find('\n', pos);
        auto line = err.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.find("A-V:") != std::string::npos) last = line;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    std::printf("ffplay: %s\n", last.empty() ? "(no status line)" : last.c_str());
    run("pulseaudio", {"--kill"}, env);
    return 0;
}
