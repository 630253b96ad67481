// Two cases, each ours against ffmpeg capturing the same in the same run on the same private
// Xvfb (an X client animating the 1920 x 1080 display at 60 Hz), with libx264 at the same preset,
// crf and keyframe interval. Prints CPU cores (user + sys of the process over wall), dropped
// frames and sizes.
// - screen: the display at 30 fps against ffmpeg's x11grab (draw_mouse 1); and x264 alone
//   re-encoding our frames.
// - av: the display with system audio, the microphone and the camera (the synthetic 1280 x 720
//   @ 30 with the microphone in its movie), a white flash and a beep every second (into the sink
//   and the pipe source that is the microphone), against ffmpeg's x11grab + pulse (the sink's
//   monitor and the pipe source) + lavfi testsrc2 paced in real time for the camera. Also the
//   largest beep-to-flash distance of each track, found with ffmpeg (the microphone placed by
//   its offsetMs). "av-ours" leaves ffmpeg out, for a long run of ours alone.
//
//   build/bench/recording/bench_recording [seconds] [screen|av|av-ours|all]   (20 s, all)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/capture/testing/capture_peers.h"
#include "platform/capture/testing/flash_and_beep.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/recording/screen_recording.h"
#include "src/recording/testing/sync_probe.h"

namespace {

using platform::capture::testing::FlashWindow;
using platform::capture::testing::PatternClient;
using platform::capture::testing::PulseServer;
using platform::capture::testing::StimulusStep;
using platform::capture::testing::XvfbServer;
namespace probe = fendra::recording::testing;
using platform::Result;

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

// Cores below 0: not measured apart (a second file of the same process).
void print(char const* name, Run const& r) {
    std::string const cores = r.cores < 0 ? std::string("   -") : fmt::format("{:.2f}", r.cores);
    std::printf("%-26s cores %s  frames %lld  dropped %lld  size %.1f MB\n", name, cores.c_str(),
                static_cast<long long>(r.frames), static_cast<long long>(r.dropped), r.bytes / 1e6);
}

// Frames of a movie's video as decoded, and how many of `expected` are missing.
void count_frames(std::string const& file, double expected, Run& r) {
    auto count = platform::process::run({"ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                     "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file}});
    r.frames = count && count->success() ? std::atoll(count->stdout_bytes.c_str()) : 0;
    r.dropped = std::max<std::int64_t>(0, std::llround(expected) - r.frames);
    std::error_code ec;
    r.bytes = std::filesystem::file_size(file, ec);
}

std::vector<std::string> x264_args(int keyframe_interval) {
    return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-g", std::to_string(keyframe_interval), "-bf", "0",
            "-tune", "zerolatency", "-pix_fmt", "yuv420p"};
}

int screen_case(platform::fs::TempDir const& dir, XvfbServer const& x, double seconds) {
    // The client's own cost, measured alone, is taken out of ours (it runs in this process).
    double c0 = cpu_seconds(RUSAGE_SELF), t0 = now_s();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double const client_cores = (cpu_seconds(RUSAGE_SELF) - c0) / (now_s() - t0);

    fendra::recording::ScreenRecordingHost host;
    host.recordings_root = dir.path() / "recordings";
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
    std::string const peer_file = (dir.path() / "x11grab.mov").string();
    std::vector<std::string> args{"-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "1", "-framerate", "30",
                                  "-video_size", "1920x1080", "-t", std::to_string(seconds), "-i", x.display() + ".0"};
    for (auto& a : x264_args(15)) args.push_back(a);
    args.push_back(peer_file);
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    t0 = now_s();
    auto grabbed = platform::process::run({"ffmpeg", args});
    peer.cores = (cpu_seconds(RUSAGE_CHILDREN) - c0) / (now_s() - t0);
    if (!grabbed || !grabbed->success()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", grabbed ? grabbed->stderr_bytes.c_str() : grabbed.error().c_str());
        return 1;
    }
    count_frames(peer_file, seconds * 30, peer);

    // x264 alone on our frames: decode and re-encode at the same settings.
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    std::vector<std::string> again{"-v", "error", "-i", *movie};
    for (auto& a : x264_args(15)) again.push_back(a);
    again.insert(again.end(), {"-f", "null", "-"});
    auto alone = platform::process::run({"ffmpeg", again});
    double const alone_cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
    if (!alone || !alone->success()) return 1;

    std::printf("screen: %.0f s of 1920x1080 at 30 fps (client alone %.2f cores, taken out)\n", seconds, client_cores);
    print("ours", ours);
    print("ffmpeg x11grab+x264", peer);
    std::printf("ratio (ours / ffmpeg): cores %.2f, size %.2f\n", peer.cores > 0 ? ours.cores / peer.cores : 0.0,
                peer.bytes ? double(ours.bytes) / peer.bytes : 0.0);
    std::printf("x264 alone on our frames (decode + encode): %.2f cores of the recording's wall time\n",
                alone_cpu / seconds);
    std::printf("goal: real time, 0 dropped, <= 1.5 cores and <= ffmpeg's\n");
    return 0;
}

// A flash and a beep every second from 1 s on, until `seconds`.
std::vector<StimulusStep> every_second(double seconds) {
    std::vector<StimulusStep> steps{{0, StimulusStep::Resume}};
    int const end_ms = static_cast<int>(seconds * 1000);
    for (int at = 1000; at + 500 <= end_ms; at += 1000) steps.push_back({at, StimulusStep::Beep});
    steps.push_back({end_ms, StimulusStep::End});
    return steps;
}

// Empties the pipe source's FIFO: what the stimulus wrote while nothing recorded waits there
// (the idle source does not read it) and would reach the next recording as a stale burst.
void drain(PulseServer const& pulse) {
    int const fd = ::open(pulse.fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

// The largest |beep - flash| in ms over the flashes that have a beep within half a second, and
// how many those are; the others are told.
std::pair<double, std::size_t> largest_offset(std::vector<double> const& flashes, std::string const& audio_file,
                                              int stream, double shift_s) {
    auto beeps = probe::sound_onsets(probe::ffmpeg_audio(audio_file, stream), 48000);
    std::size_t unpaired = 0;
    auto d = probe::beep_offsets(flashes, beeps, shift_s, &unpaired);
    if (unpaired || beeps.size() != flashes.size())
        std::printf("  %s: %zu beeps, %zu flashes, %zu flashes without a beep\n", audio_file.c_str(), beeps.size(),
                    flashes.size(), unpaired);
    double worst = 0;
    std::string each;
    for (double v : d) {
        worst = std::max(worst, std::fabs(v) * 1000);
        each += fmt::format(" {:+.0f}", v * 1000);
    }
    std::printf("  %s: beep - flash (ms):%s\n", std::filesystem::path(audio_file).filename().c_str(), each.c_str());
    return {worst, d.size()};
}

int av_case(platform::fs::TempDir const& dir, XvfbServer const& x, double seconds, bool with_peer) {
    auto pulse = PulseServer::start(dir.path());
    if (!pulse) {
        std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
        return 1;
    }
    auto window = FlashWindow::open(1920, 1080, false);
    if (!window) return 1;
    ::setenv("FENDRA_SYNTHETIC_CAMERA", "1", 1);

    // The client and the stimulus run in this process and pacat as a child: their cost alone is
    // measured first and taken out.
    double c0 = cpu_seconds(RUSAGE_SELF), k0 = cpu_seconds(RUSAGE_CHILDREN), t0 = now_s();
    if (auto r = platform::capture::testing::play_flashes_and_beeps(**pulse, *window, every_second(3), dir.path()); !r) {
        std::fprintf(stderr, "stimulus: %s\n", r.error().c_str());
        return 1;
    }
    double const wall0 = now_s() - t0;
    double const self_cores = (cpu_seconds(RUSAGE_SELF) - c0) / wall0;
    double const child_cores = (cpu_seconds(RUSAGE_CHILDREN) - k0) / wall0;
    drain(**pulse);

    fendra::recording::ScreenRecordingHost host;
    host.recordings_root = dir.path() / "recordings";
    fendra::recording::ScreenRecordingStartOptions options;
    options.capture_system_audio = true;
    options.capture_microphone = true;
    options.microphone_device_id = "test_speech";
    options.capture_camera = true;
    options.camera_device_id = "synthetic-camera";
    c0 = cpu_seconds(RUSAGE_SELF);
    t0 = now_s();
    auto started = fendra::recording::start_screen_recording(host, options);
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        return 1;
    }
    Result<void> played;
    if (auto r = platform::capture::testing::play_flashes_and_beeps(**pulse, *window, every_second(seconds), dir.path()); !r)
        played = std::unexpected(r.error());
    auto movie = fendra::recording::stop_screen_recording(host);
    double const wall = now_s() - t0;
    if (!played || !movie) {
        std::fprintf(stderr, "recording failed: %s\n", played ? movie.error().c_str() : played.error().c_str());
        return 1;
    }
    Run ours, ours_camera{.cores = -1};
    ours.cores = (cpu_seconds(RUSAGE_SELF) - c0) / wall - self_cores;
    auto const folder = std::filesystem::path(*movie).parent_path();
    auto offsets = nlohmann::json::parse(*platform::fs::read_file(folder / "recording-offsets.v1.json"));
    ours.frames = offsets["screen"]["frames"];
    ours.dropped = offsets["screen"]["droppedFrames"];
    ours.bytes = std::filesystem::file_size(*movie);
    std::string const camera_movie = (folder / offsets["camera"]["file"].get<std::string>()).string();
    double const camera_ms = offsets["camera"]["firstPtsMs"].is_number()
                                 ? offsets["screen"]["durationMs"].get<double>() -
                                       offsets["camera"]["offsetMs"].get<double>()
                                 : 0;
    count_frames(camera_movie, camera_ms * 30 / 1000, ours_camera);
    auto const flashes = probe::flash_onsets(*movie);
    auto const system = largest_offset(flashes, *movie, 0, 0);
    auto const mic = largest_offset(flashes, camera_movie, 0, offsets["camera"]["offsetMs"].get<double>() / 1000);

    std::printf("av: %.0f s of 1920x1080 at 30 fps with system audio, microphone and camera "
                "(client and stimulus alone %.2f cores, pacat %.2f, taken out)\n",
                seconds, self_cores, child_cores);
    print("ours: screen + camera", ours);
    print("ours: camera movie", ours_camera);
    std::printf("ours: largest |beep - flash|: system audio %.1f ms over %zu flashes, microphone %.1f ms over %zu\n",
                system.first, system.second, mic.first, mic.second);
    if (auto text = platform::fs::read_file(folder / "recording-avfoundation-diagnostics.v1.json")) {
        auto const d = nlohmann::json::parse(*text, nullptr, false);
        if (d.is_object())
            std::printf("ours: audio placement (sample frames): %s\n", d["audioPlacement"].dump().c_str());
    }
    if (!with_peer) return 0;

    // ffmpeg capturing the same: screen and both sounds into one movie, a real-time testsrc2 for
    // the camera with the microphone into a second, at our encoder settings.
    Run peer, peer_camera{.cores = -1};
    std::string const peer_file = (dir.path() / "ffmpeg-screen.mov").string();
    std::string const peer_camera_file = (dir.path() / "ffmpeg-camera.mov").string();
    std::vector<std::string> args{"-v", "error", "-y", "-thread_queue_size", "1024", "-f", "x11grab", "-draw_mouse",
                                  "1", "-framerate", "30", "-video_size", "1920x1080", "-i", x.display() + ".0",
                                  "-thread_queue_size", "1024", "-f", "pulse", "-i", "test_sink.monitor",
                                  "-thread_queue_size", "1024", "-f", "pulse", "-i", "test_speech", "-f", "lavfi",
                                  "-i", "testsrc2=size=1280x720:rate=30,realtime", "-t", std::to_string(seconds),
                                  "-map", "0:v", "-map", "1:a"};
    for (auto& a : x264_args(15)) args.push_back(a);
    args.insert(args.end(), {"-c:a", "aac", "-movflags", "+frag_keyframe+empty_moov", peer_file, "-t", std::to_string(seconds), "-map", "3:v", "-map", "2:a"});
    for (auto& a : x264_args(15)) args.push_back(a);
    args.insert(args.end(), {"-c:a", "aac", "-ac", "1", "-movflags", "+frag_keyframe+empty_moov", peer_camera_file});
    drain(**pulse);
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    t0 = now_s();
    auto peer_run = platform::process::spawn({"ffmpeg", args});
    if (!peer_run) {
        std::fprintf(stderr, "ffmpeg: %s\n", peer_run.error().c_str());
        return 1;
    }
    if (auto r = platform::capture::testing::play_flashes_and_beeps(**pulse, *window, every_second(seconds), dir.path()); !r)
        played = std::unexpected(r.error());
    // Once the stimulus ends, the pipe source is fed silence at the clock's pace, as a real
    // microphone keeps delivering: without it the source stalls, ffmpeg waits for that track to
    // reach its length, and a stop then left its movie empty. ffmpeg ends by its -t; should it
    // still run 10 s on, it is asked to end (as ^C at a terminal), and killed 4 s after that.
    (**pulse).feed_speech(std::vector<std::int16_t>(22050, 0), true);
    std::atomic<bool> give_up{false}, ended{false};
    std::thread timer([&] {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ended) return;
        ::kill(peer_run->pid(), SIGINT);
        for (int i = 0; i < 80 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        give_up = true;
    });
    auto peer_done = peer_run->wait(&give_up);
    ended = true;
    timer.join();
    (**pulse).stop_feeding();
    double const peer_wall = now_s() - t0;
    // Ended by the ^C above, ffmpeg finishes its files and answers 255.
    bool const peer_ok = peer_done && (peer_done->success() || peer_done->exit_code == 255 || peer_done->cancelled);
    if (!played || !peer_ok) {
        std::fprintf(stderr, "ffmpeg failed (exit %s%s): %s\n",
                     peer_done && peer_done->exit_code ? std::to_string(*peer_done->exit_code).c_str() : "none",
                     peer_done && peer_done->cancelled ? ", killed" : "",
                     !played ? played.error().c_str() : peer_done ? peer_done->stderr_bytes.c_str() : peer_done.error().c_str());
        return 1;
    }
    peer.cores = (cpu_seconds(RUSAGE_CHILDREN) - c0) / peer_wall - child_cores;
    count_frames(peer_file, seconds * 30, peer);
    count_frames(peer_camera_file, seconds * 30, peer_camera);
    auto const peer_flashes = probe::flash_onsets(peer_file);
    auto const peer_system = largest_offset(peer_flashes, peer_file, 0, 0);
    print("ffmpeg: screen + camera", peer);
    print("ffmpeg: camera movie", peer_camera);
    std::printf("ffmpeg: largest |beep - flash|: system audio %.1f ms over %zu flashes\n", peer_system.first,
                peer_system.second);
    std::printf("ratio (ours / ffmpeg): cores %.2f\n", peer.cores > 0 ? ours.cores / peer.cores : 0.0);
    std::printf("goal: 0 dropped, every beep within 40 ms of its flash, fewer cores than ffmpeg\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double const seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    std::string const which = argc > 2 ? argv[2] : "all";
    if (seconds < 3 || (which != "screen" && which != "av" && which != "av-ours" && which != "all")) {
        std::fprintf(stderr, "usage: bench_recording [seconds >= 3] [screen|av|av-ours|all]\n");
        return 2;
    }
    auto dir = platform::fs::TempDir::create("bench-recording");
    auto x = XvfbServer::start(1920, 1080);
    if (!dir || !x) {
        std::fprintf(stderr, "setup failed: %s\n", x ? "" : x.error().c_str());
        return 1;
    }
    auto client = PatternClient::start({.rect = {0, 0, 1920, 1080}, .block = 60});
    if (!client) return 1;
    int rc = 0;
    if (which == "screen" || which == "all") rc |= screen_case(*dir, **x, seconds);
    if (which != "screen") rc |= av_case(*dir, **x, seconds, which != "av-ours");
    return rc;
}
