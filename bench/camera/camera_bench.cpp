// Two measurements, each against its goal:
// 1. The camera side recording: 20 s of the synthetic 1280 x 720 @ 30 camera with a PulseAudio
//    sine as microphone into the .mov, against ffmpeg encoding the same kind of input (lavfi
//    testsrc2 and sine, paced with -re) at the same preset, crf and keyframe interval, in the
//    same run. Prints CPU cores (user + sys over wall) and dropped frames of both.
// 2. The interaction monitor under dense xdotool input on a private Xvfb (a move every 5 ms,
//    a click every 0.5 s, a shortcut every 0.75 s): its CPU per minute and write calls per line.
//
//   build/bench/camera/bench_camera [seconds] [camera|monitor]
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/base/time.h"
#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/recording/camera_preview.h"
#include "src/recording/telemetry/interaction_monitor.h"

namespace {

using platform::capture::testing::PulseServer;
using platform::capture::testing::XvfbServer;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int camera_recording(platform::fs::TempDir const& dir, double seconds) {
    namespace cam = fendra::macos_camera_preview;
    auto pulse = PulseServer::start(dir.path());
    if (!pulse) {
        std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
        return 1;
    }
    ::setenv("FENDRA_SYNTHETIC_CAMERA", "1", 1);
    auto const ours_path = (dir.path() / "user-inputs-1.mov").string();
    double c0 = cpu_seconds(RUSAGE_SELF), t0 = now_s();
    auto started = cam::start_recording("camera", ours_path, "synthetic-camera", "test_sine");
    if (!started) {
        std::fprintf(stderr, "camera start failed: %s\n", started.error().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto stop = cam::request_stop_recording("camera");
    bool const finished = cam::wait_for_camera_recording_stop(stop);
    double const ours_cores = (cpu_seconds(RUSAGE_SELF) - c0) / (now_s() - t0);
    auto [frames, dropped] = cam::frame_counts();
    cam::cleanup_macos_camera_recording("camera");

    auto const peer_path = (dir.path() / "ffmpeg.mov").string();
    std::string const t = std::to_string(seconds);
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    t0 = now_s();
    auto peer = platform::process::run(
        {"ffmpeg", {"-v", "error", "-y", "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-re", "-f", "lavfi",
                    "-i", "sine=frequency=880:sample_rate=48000", "-t", t, "-c:v", "libx264", "-preset", "veryfast", "-crf",
                    "23", "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "1",
                    peer_path}});
    double const peer_cores = (cpu_seconds(RUSAGE_CHILDREN) - c0) / (now_s() - t0);
    if (!peer || !peer->success()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", peer ? peer->stderr_bytes.c_str() : peer.error().c_str());
        return 1;
    }
    auto count = platform::process::run({"ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                     "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", peer_path}});
    long long const peer_frames = count && count->success() ? std::stoll(count->stdout_bytes) : 0;
    long long const peer_dropped = std::max(0LL, static_cast<long long>(seconds * 30) - peer_frames);
    std::printf("camera recording %.0f s of 1280x720 at 30 fps with microphone (finished %s)\n", seconds,
                finished ? "yes" : "no");
    std::printf("  ours                cores %.2f  frames %lld  dropped %lld\n", ours_cores, static_cast<long long>(frames),
                static_cast<long long>(dropped));
    std::printf("  ffmpeg lavfi+x264   cores %.2f  frames %lld  dropped %lld\n", peer_cores, peer_frames, peer_dropped);
    std::printf("  ratio (ours / ffmpeg) cores %.2f; goal <= 1.00 and 0 dropped\n",
                peer_cores > 0 ? ours_cores / peer_cores : 0.0);
    return 0;
}

int interaction_monitor(platform::fs::TempDir const& dir, double seconds) {
    namespace telemetry = fendra::recording::macos::telemetry;
    auto x = XvfbServer::start(1600, 900);
    if (!x) {
        std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
        return 1;
    }
    telemetry::RecordingInteractionsCaptureTarget target;
    target.bounds = telemetry::CaptureBounds{0, 0, 1600, 900};
    target.output_metrics = telemetry::CaptureOutputMetrics{1.0, 1600, 900};
    target.main_display_height = 900;
    std::filesystem::create_directories(dir.path() / "log");
    // One xdotool process plays the whole script, so its start-up is paid once (in a child).
    std::vector<std::string> script;
    int const steps = static_cast<int>(seconds * 200);
    for (int i = 0; i < steps; ++i) {
        int const xpos = 100 + (i * 7) % 1400, ypos = 100 + (i * 3) % 700;
        script.insert(script.end(), {"mousemove", std::to_string(xpos), std::to_string(ypos), "sleep", "0.005"});
        if (i % 100 == 50) script.insert(script.end(), {"click", "1"});
        if (i % 150 == 75) script.insert(script.end(), {"key", "ctrl+c"});
    }
    // What playing a script costs this process without a monitor (the fork and the pipe drain of
    // process::run) is measured first and taken out.
    std::vector<std::string> idle;
    for (int i = 0; i < steps; ++i) idle.insert(idle.end(), {"sleep", "0.005"});
    double const h0 = cpu_seconds(RUSAGE_SELF), hw0 = now_s();
    (void)platform::process::run({"xdotool", idle});
    double const harness_cores = (cpu_seconds(RUSAGE_SELF) - h0) / (now_s() - hw0);
    auto monitor = telemetry::start_recording_interaction_monitor(target, dir.path() / "log" / "screen.mov",
                                                                  platform::unix_ms(), false);
    if (!monitor) {
        std::fprintf(stderr, "monitor: %s\n", monitor.error().c_str());
        return 1;
    }
    double const c0 = cpu_seconds(RUSAGE_SELF), t0 = now_s();
    auto played = platform::process::run({"xdotool", script});
    double const wall = now_s() - t0;
    double const cpu = std::max(0.0, cpu_seconds(RUSAGE_SELF) - c0 - harness_cores * wall);
    std::uint64_t lines = 0, writes = 0;
    {
        auto shared = (*monitor)->collector();
        std::lock_guard lock(shared->mutex);
        lines = shared->collector.lines_written();
        writes = shared->collector.write_calls();
    }
    monitor->reset();
    if (!played || !played->success()) {
        std::fprintf(stderr, "xdotool failed: %s\n", played ? played->stderr_bytes.c_str() : played.error().c_str());
        return 1;
    }
    std::printf("interaction monitor under %.1f s of dense input (%d moves; harness %.2f %% of a core, taken out)\n",
                wall, steps, 100.0 * harness_cores);
    std::printf("  cpu %.3f s over %.1f s = %.2f %% of a core, %.2f s per minute; lines %llu, write calls per line %.2f\n",
                cpu, wall, 100.0 * cpu / wall, 60.0 * cpu / wall, static_cast<unsigned long long>(lines),
                lines ? double(writes) / double(lines) : 0.0);
    std::printf("  goal: under 1 %% of a core, one write per line\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double const seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    auto dir = platform::fs::TempDir::create("bench-camera");
    if (!dir) return 1;
    std::string const only = argc > 2 ? argv[2] : "";
    if (only != "monitor")
        if (int r = camera_recording(*dir, seconds)) return r;
    return only == "camera" ? 0 : interaction_monitor(*dir, seconds);
}
