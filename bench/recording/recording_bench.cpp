// 20 s of a 1920 x 1080 display at 30 fps while an X client animates it at 60 Hz: our recording
// against ffmpeg's x11grab (draw_mouse 1) with libx264 at the same preset, crf and keyframe
// interval, in the same run on the same private Xvfb. Prints CPU cores (user + sys over wall),
// dropped frames and file size for both, their ratio, and x264 alone re-encoding our frames.
//
//   build/bench/recording/bench_recording [seconds]
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/recording/screen_recording.h"

namespace {

using platform::capture::testing::PatternClient;
using platform::capture::testing::XvfbServer;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
    double cores = 0;
    std::int64_t frames = 0, dropped = 0;
    std::uintmax_t bytes = 0;
};

void print(char const* name, Run const& r) {
    std::printf("%-22s cores %.2f  frames %lld  dropped %lld  size %.1f MB\n", name, r.cores,
                static_cast<long long>(r.frames), static_cast<long long>(r.dropped), r.bytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    double const seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    auto dir = platform::fs::TempDir::create("bench-recording");
    auto x = XvfbServer::start(1920, 1080);
    if (!dir || !x) {
        std::fprintf(stderr, "setup failed: %s\n", x ? "" : x.error().c_str());
        return 1;
    }
    auto client = PatternClient::start({.rect = {0, 0, 1920, 1080}, .block = 60});
    if (!client) return 1;

    // The client's own cost, measured alone, is taken out of ours (it runs in this process).
    double c0 = cpu_seconds(RUSAGE_SELF), t0 = now_s();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double const client_cores = (cpu_seconds(RUSAGE_SELF) - c0) / (now_s() - t0);

    fendra::recording::ScreenRecordingHost host;
    host.recordings_root = dir->path() / "recordings";
    Run ours;
    c0 = cpu_seconds(RUSAGE_SELF);
    t0 = now_s();
    auto started = fendra::recording::start_screen_recording(host, {});
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto movie = fendra::recording::stop_screen_recording(host);
    if (!movie) {
        std::fprintf(stderr, "stop failed: %s\n", movie.error().c_str());
        return 1;
    }
    ours.cores = (cpu_seconds(RUSAGE_SELF) - c0) / (now_s() - t0) - client_cores;
    auto offsets = nlohmann::json::parse(
        *platform::fs::read_file(std::filesystem::path(*movie).parent_path() / "recording-offsets.v1.json"));
    ours.frames = offsets["screen"]["frames"];
    ours.dropped = offsets["screen"]["droppedFrames"];
    ours.bytes = std::filesystem::file_size(*movie);

    // ffmpeg's grab and encode at the same settings.
    Run peer;
    std::string const peer_file = (dir->path() / "x11grab.mov").string();
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    t0 = now_s();
    auto grabbed = platform::process::run(
        {"ffmpeg", {"-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "1", "-framerate", "30", "-video_size",
                    "1920x1080", "-t", std::to_string(seconds), "-i", x.value()->display() + ".0", "-c:v", "libx264",
                    "-preset", "veryfast", "-crf", "23", "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p", peer_file}});
    peer.cores = (cpu_seconds(RUSAGE_CHILDREN) - c0) / (now_s() - t0);
    if (!grabbed || !grabbed->success()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", grabbed ? grabbed->stderr_bytes.c_str() : grabbed.error().c_str());
        return 1;
    }
    auto count = platform::process::run({"ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                     "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", peer_file}});
    peer.frames = count && count->success() ? std::stoll(count->stdout_bytes) : 0;
    peer.dropped = std::max<std::int64_t>(0, static_cast<std::int64_t>(seconds * 30) - peer.frames);
    peer.bytes = std::filesystem::file_size(peer_file);

    // x264 alone on our frames: decode and re-encode at the same settings.
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    auto alone = platform::process::run({"ffmpeg", {"-v", "error", "-i", *movie, "-c:v", "libx264", "-preset", "veryfast",
                                                    "-crf", "23", "-g", "30", "-bf", "0", "-f", "null", "-"}});
    double const alone_cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
    if (!alone || !alone->success()) return 1;

    std::printf("recording %.0f s of 1920x1080 at 30 fps (client alone %.2f cores, taken out)\n", seconds, client_cores);
    print("ours", ours);
    print("ffmpeg x11grab+x264", peer);
    std::printf("ratio (ours / ffmpeg): cores %.2f, size %.2f\n", peer.cores > 0 ? ours.cores / peer.cores : 0.0,
                peer.bytes ? double(ours.bytes) / peer.bytes : 0.0);
    std::printf("x264 alone on our frames (decode + encode): %.2f cores of the recording's wall time\n",
                alone_cpu / seconds);
    std::printf("goal: real time, 0 dropped, <= 1.5 cores and <= ffmpeg's\n");
    return 0;
}
