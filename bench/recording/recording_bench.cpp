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
//   The av case prints a line per beep against the stimulus's own log of its paintings (which
//   track, when, the load then) and each distance's spread; ffmpeg's x264 preset there is the
//   third argument (ultrafast: veryfast does not keep up on a loaded machine).
//
//   build/bench/recording/bench_recording [seconds] [screen|av|av-ours|all] [preset]   (20 s, all, ultrafast)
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
#include <mutex>
#include <optional>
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

std::vector<std::string> x264_args(int keyframe_interval, std::string const& preset = "veryfast") {
    return {"-c:v", "libx264", "-preset", preset, "-crf", "23", "-g", std::to_string(keyframe_interval), "-bf", "0",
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

// Peak resident memory of processes, sampled every 200 ms from /proc/<pid>/status (VmRSS, which
// holds the shared memory a process has touched, as x11grab's queued images), with the 1-minute
// load average over the same time.
class Sampler {
public:
    explicit Sampler(std::vector<pid_t> pids) : m_pids(std::move(pids)), m_peak_kb(m_pids.size(), 0) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (std::size_t i = 0; i < m_pids.size(); ++i) m_peak_kb[i] = std::max(m_peak_kb[i], rss_kb(m_pids[i]));
                if (auto load = platform::fs::read_file("/proc/loadavg")) {
                    double one = std::atof(load->c_str());
                    std::lock_guard lock(m_mutex);
                    m_load.emplace_back(now_s(), one);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    ~Sampler() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    double peak_mb(std::size_t i) const { return m_peak_kb[i] / 1024.0; }
    // The load average last read at or before `at` (now_s() seconds).
    double load_at(double at) const {
        std::lock_guard lock(m_mutex);
        double v = m_load.empty() ? 0 : m_load.front().second;
        for (auto [t, l] : m_load)
            if (t <= at) v = l;
        return v;
    }
    std::pair<double, double> load_range() const {
        std::lock_guard lock(m_mutex);
        double lo = 1e9, hi = 0;
        for (auto [t, l] : m_load) lo = std::min(lo, l), hi = std::max(hi, l);
        return {m_load.empty() ? 0 : lo, hi};
    }

private:
    static long rss_kb(pid_t pid) {
        auto text = platform::fs::read_file(fmt::format("/proc/{}/status", pid));
        if (!text) return 0;
        auto at = text->find("VmRSS:");
        return at == std::string::npos ? 0 : std::atol(text->c_str() + at + 6);
    }
    std::vector<pid_t> m_pids;
    std::vector<long> m_peak_kb;
    mutable std::mutex m_mutex;
    std::vector<std::pair<double, double>> m_load;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Median, 95th and 99th percentile, how many above 40 and the largest, of |values| in ms.
std::string spread(std::vector<double> values) {
    if (values.empty()) return "none";
    for (double& v : values) v = std::fabs(v) * 1000;
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]; };
    auto over = std::count_if(values.begin(), values.end(), [](double v) { return v > 40; });
    return fmt::format("n {} median {:.0f} p95 {:.0f} p99 {:.0f} over-40 {} largest {:.0f}", values.size(), at(0.5),
                       at(0.95), at(0.99), over, values.back());
}

// The largest |beep - flash| in ms over the flashes that have a beep within half a second, and
// how many those are; the others are told. For ffmpeg's movie, whose clock is not ours.
std::pair<double, std::size_t> largest_offset(std::vector<double> const& flashes, std::string const& audio_file,
                                              int stream, double shift_s) {
    auto beeps = probe::sound_onsets(probe::ffmpeg_audio(audio_file, stream), 48000);
    std::size_t unpaired = 0;
    auto d = probe::beep_offsets(flashes, beeps, shift_s, &unpaired);
    if (unpaired || beeps.size() != flashes.size())
        std::printf("  %s: %zu beeps, %zu flashes, %zu flashes without a beep\n", audio_file.c_str(), beeps.size(),
                    flashes.size(), unpaired);
    double worst = 0;
    for (double v : d) worst = std::max(worst, std::fabs(v) * 1000);
    std::printf("  %s: |beep - flash|: %s\n", std::filesystem::path(audio_file).filename().c_str(), spread(d).c_str());
    return {worst, d.size()};
}

// The onset in `onsets` nearest `at` within -200..+400 ms of it, less `at`.
std::optional<double> near(std::vector<double> const& onsets, double at) {
    std::optional<double> best;
    for (double o : onsets)
        if (o - at > -0.2 && o - at < 0.4 && (!best || std::fabs(o - at) < std::fabs(*best))) best = o - at;
    return best;
}

// Each beep of our recording against the stimulus's own log: where its painting lies on the
// movie's clock (the first frame's monotonic time is the movie's 0), how far after it the
// movie's flash and each track's beep are, how many frame ticks are missing just before that
// flash, and the load then. A flash is found in 30 fps frames, so `beep - flash` carries up to a
// frame period of the picture's own rounding; `beep - painting` is the sound's placement alone.
// Pairing goes by the painting, so a beep heard late is never paired with the next flash.
void per_beep(std::vector<platform::capture::testing::BeepMark> const& marks, double first_frame_ms,
              std::vector<std::pair<double, double>> const& frames, std::vector<double> const& system,
              std::vector<double> const& mic, Sampler const& sampler, double t0_s, std::int64_t t0_ns) {
    auto const flashes = probe::flash_onsets(frames);
    std::vector<double> sys_flash, mic_flash, sys_paint, mic_paint, flash_paint;
    std::size_t missing = 0;
    std::printf("  per beep (ms after the painting; ! = |beep - flash| over 40):\n"
                "  beep    at_s  flash gap system mic  sys-fl mic-fl queued load\n");
    for (std::size_t i = 0; i < marks.size(); ++i) {
        double const at = (marks[i].at_ns / 1e6 - first_frame_ms) / 1000;
        auto const f = near(flashes, at), s = near(system, at), m = near(mic, at);
        int gap = 0;
        if (f) {
            auto on = std::find_if(frames.begin(), frames.end(), [&](auto const& fr) { return fr.first >= at + *f - 1e-6; });
            if (on != frames.begin() && on != frames.end()) gap = static_cast<int>(std::lround((on->first - (on - 1)->first) * 30)) - 1;
            flash_paint.push_back(*f);
        }
        if (s) sys_paint.push_back(*s);
        if (m) mic_paint.push_back(*m);
        if (f && s) sys_flash.push_back(*s - *f);
        if (f && m) mic_flash.push_back(*m - *f);
        if (!f || !s || !m) ++missing;
        auto ms = [](std::optional<double> v) { return v ? fmt::format("{:+.0f}", *v * 1000) : std::string("-"); };
        auto diff = [](std::optional<double> a, std::optional<double> b) {
            return a && b ? fmt::format("{:+.0f}", (*a - *b) * 1000) : std::string("-");
        };
        bool const bad = (f && s && std::fabs(*s - *f) > 0.040) || (f && m && std::fabs(*m - *f) > 0.040);
        double const wall = t0_s + (marks[i].at_ns - t0_ns) / 1e9;
        std::printf("  %4zu%c %7.2f %6s %3d %6s %4s %7s %6s %6.1f %4.0f\n", i, bad ? '!' : ' ', at, ms(f).c_str(), gap,
                    ms(s).c_str(), ms(m).c_str(), diff(s, f).c_str(), diff(m, f).c_str(), marks[i].queued_ms,
                    sampler.load_at(wall));
    }
    std::printf("  %zu beeps, %zu without a flash or a beep within -200..+400 ms of the painting\n", marks.size(), missing);
    std::printf("  system beep - flash:      %s\n", spread(sys_flash).c_str());
    std::printf("  microphone beep - flash:  %s\n", spread(mic_flash).c_str());
    std::printf("  system beep - painting:   %s\n", spread(sys_paint).c_str());
    std::printf("  microphone beep - painting: %s\n", spread(mic_paint).c_str());
    std::printf("  flash - painting:         %s\n", spread(flash_paint).c_str());
}

int av_case(platform::fs::TempDir const& dir, XvfbServer const& x, double seconds, bool with_peer,
            std::string const& peer_preset) {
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
    Sampler ours_sampler({::getpid()});
    c0 = cpu_seconds(RUSAGE_SELF);
    t0 = now_s();
    std::int64_t const t0_ns = platform::capture::testing::stimulus_now_ns();
    auto started = fendra::recording::start_screen_recording(host, options);
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        return 1;
    }
    auto played = platform::capture::testing::play_flashes_and_beeps(**pulse, *window, every_second(seconds), dir.path());
    auto movie = fendra::recording::stop_screen_recording(host);
    double const wall = now_s() - t0;
    ours_sampler.stop();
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
    double const shift = offsets["camera"]["offsetMs"].get<double>() / 1000;
    auto system = probe::sound_onsets(probe::ffmpeg_audio(*movie, 0), 48000);
    auto mic = probe::sound_onsets(probe::ffmpeg_audio(camera_movie, 0), 48000);
    for (double& m : mic) m += shift;
    auto const [load_lo, load_hi] = ours_sampler.load_range();

    std::printf("av: %.0f s of 1920x1080 at 30 fps with system audio, microphone and camera "
                "(client and stimulus alone %.2f cores, pacat %.2f, taken out; load average %.0f-%.0f)\n",
                seconds, self_cores, child_cores, load_lo, load_hi);
    per_beep(*played, offsets["screen"]["firstFrameMonotonicMs"].get<double>(), probe::frame_brightness(*movie), system,
             mic, ours_sampler, t0, t0_ns);
    print("ours: screen + camera", ours);
    print("ours: camera movie", ours_camera);
    std::printf("ours: peak memory %.0f MB (the bench process, which records)\n", ours_sampler.peak_mb(0));
    if (auto text = platform::fs::read_file(folder / "recording-avfoundation-diagnostics.v1.json")) {
        auto const d = nlohmann::json::parse(*text, nullptr, false);
        if (d.is_object())
            std::printf("ours: audio placement (sample frames): %s\n", d["audioPlacement"].dump().c_str());
    }
    if (!with_peer) return 0;

    // ffmpeg capturing the same: screen and both sounds into one movie, a real-time testsrc2 for
    // the camera with the microphone into a second. x264 at `peer_preset` (ultrafast unless told:
    // what a user picks when veryfast does not keep up), otherwise our settings; the grab's queue
    // is bounded at 64 images (half a gigabyte at 1080p) so a slow encoder drops frames instead of
    // filling memory (1024 grew to 8.3 GB and the OOM killer ended it).
    Run peer, peer_camera{.cores = -1};
    std::string const peer_file = (dir.path() / "ffmpeg-screen.mov").string();
    std::string const peer_camera_file = (dir.path() / "ffmpeg-camera.mov").string();
    std::vector<std::string> args{"-v", "error", "-y", "-thread_queue_size", "64", "-f", "x11grab", "-draw_mouse",
                                  "1", "-framerate", "30", "-video_size", "1920x1080", "-i", x.display() + ".0",
                                  "-thread_queue_size", "1024", "-f", "pulse", "-i", "test_sink.monitor",
                                  "-thread_queue_size", "1024", "-f", "pulse", "-i", "test_speech", "-f", "lavfi",
                                  "-i", "testsrc2=size=1280x720:rate=30,realtime", "-t", std::to_string(seconds),
                                  "-map", "0:v", "-map", "1:a"};
    for (auto& a : x264_args(15, peer_preset)) args.push_back(a);
    args.insert(args.end(), {"-c:a", "aac", "-movflags", "+frag_keyframe+empty_moov", peer_file, "-t", std::to_string(seconds), "-map", "3:v", "-map", "2:a"});
    for (auto& a : x264_args(15, peer_preset)) args.push_back(a);
    args.insert(args.end(), {"-c:a", "aac", "-ac", "1", "-movflags", "+frag_keyframe+empty_moov", peer_camera_file});
    drain(**pulse);
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    t0 = now_s();
    auto peer_run = platform::process::spawn({"ffmpeg", args});
    if (!peer_run) {
        std::fprintf(stderr, "ffmpeg: %s\n", peer_run.error().c_str());
        return 1;
    }
    Sampler peer_sampler({peer_run->pid()});
    played = platform::capture::testing::play_flashes_and_beeps(**pulse, *window, every_second(seconds), dir.path());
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
    peer_sampler.stop();
    (**pulse).stop_feeding();
    double const peer_wall = now_s() - t0;
    // Ended by the ^C above, ffmpeg finishes its files and answers 255.
    bool const peer_ok = peer_done && (peer_done->success() || peer_done->exit_code == 255 || peer_done->cancelled);
    if (!played || !peer_ok) {
        std::fprintf(stderr, "ffmpeg failed (exit %s%s, peak memory %.0f MB): %s\n",
                     peer_done && peer_done->exit_code ? std::to_string(*peer_done->exit_code).c_str() : "none",
                     peer_done && peer_done->cancelled ? ", killed" : "", peer_sampler.peak_mb(0),
                     !played ? played.error().c_str() : peer_done ? peer_done->stderr_bytes.c_str() : peer_done.error().c_str());
        return 1;
    }
    peer.cores = (cpu_seconds(RUSAGE_CHILDREN) - c0) / peer_wall - child_cores;
    count_frames(peer_file, seconds * 30, peer);
    count_frames(peer_camera_file, seconds * 30, peer_camera);
    auto const peer_flashes = probe::flash_onsets(peer_file);
    auto const peer_system = largest_offset(peer_flashes, peer_file, 0, 0);
    std::printf("ffmpeg (-preset %s, x11grab queue 64):\n", peer_preset.c_str());
    print("ffmpeg: screen + camera", peer);
    print("ffmpeg: camera movie", peer_camera);
    std::printf("ffmpeg: peak memory %.0f MB\n", peer_sampler.peak_mb(0));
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
    std::string const peer_preset = argc > 3 ? argv[3] : "ultrafast";
    if (seconds < 3 || (which != "screen" && which != "av" && which != "av-ours" && which != "all") ||
        peer_preset.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        std::fprintf(stderr, "usage: bench_recording [seconds >= 3] [screen|av|av-ours|all] [ffmpeg's x264 preset]\n");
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
    if (which != "screen") rc |= av_case(*dir, **x, seconds, which != "av-ours", peer_preset);
    return rc;
}
