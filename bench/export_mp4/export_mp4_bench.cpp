// MP4 export of a generated 60 s 1080p30 project (steady 1.5x zoom, camera bubble with bars, the
// medium preset: x264 veryfast crf 23, AAC 160k), one run each:
//   1. ours: export_media through the real fendra-invoke binary;
//   2. ffmpeg doing the same composition and encode (crop + bilinear scale, the camera in a
//      259-pixel alphamerge disc, a static bars image overlaid, the same x264 preset, crf, GOP and
//      profile, AAC 160k);
//   3. x264 alone on the same frames (raw NV12 piped into ffmpeg's libx264);
//   4. the compositor alone (compose_request over decoded frames on the row pool, no encoder).
// Prints frames/s of each, ours/ffmpeg and ours/x264 in time, the compositor's rate against the
// encoder's, and the peak resident memory of each of the three processes (its own wait4 rusage).
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/fs/temp_dir.h"
#include "platform/media/video_compositor.h"
#include "platform/media/video_reader.h"
#include "platform/process/process.h"
#include "platform/runtime/row_pool.h"
#include "src/avf_build/compositor.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr int kFrames = 1800;

bool run(std::string program, std::vector<std::string> args, std::string stdin_bytes = {}) {
    auto out = platform::process::run({.program = std::move(program), .args = std::move(args), .stdin_bytes = std::move(stdin_bytes)});
    if (!out || !out->success()) {
        fmt::print(stderr, "bench: {} failed: {}\n", out ? "command" : "spawn", out ? out->stderr_bytes : out.error());
        return false;
    }
    return true;
}

// One process's wall time and peak resident memory; seconds -1 when it failed. Its output goes to
// `log` (shown when it fails).
struct Measured {
    double seconds = -1;
    double peak_mb = 0;
};

Measured run_measured(std::string const& program, std::vector<std::string> const& args, fs::path const& log,
                      std::string const& stdin_bytes = {}) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(in[0], 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    for (std::size_t at = 0; pid > 0 && at < stdin_bytes.size();) {
        ssize_t n = ::write(in[1], stdin_bytes.data() + at, stdin_bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    if (pid < 0) return {};
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return {};
    Measured m;
    m.peak_mb = usage.ru_maxrss / 1024.0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    else
        fmt::print(stderr, "bench: {} failed (status {}); its output: {}\n", program, status, log.string());
    return m;
}

Json segment(fs::path const& p, std::uint64_t end) {
    return {{"absPath", p.string()}, {"compStartMs", 0}, {"compEndMs", end}, {"sourceStartMs", 0}, {"playbackSpeed", 1.0},
            {"kind", "normal"}, {"freezeSourceMs", nullptr}, {"cameraBubbleSize", nullptr}, {"cameraBubblePosition", nullptr}};
}

// Compose-only rate: every frame a request over the same decoded source pair.
double compositor_fps(fs::path const& screen, fs::path const& camera) {
    auto s = platform::media::VideoReader::open(screen.string(), {.format = platform::media::PixelFormat::Nv12});
    auto c = platform::media::VideoReader::open(camera.string(), {.format = platform::media::PixelFormat::Nv12});
    if (!s || !c) return -1;
    auto sf = (*s)->next(), cf = (*c)->next();
    if (!sf || !*sf || !cf || !*cf) return -1;
    auto main = *(*sf)->picture(), cam = *(*cf)->picture();
    auto ctx = std::make_shared<fendra::avf_build::ExportCompositorContext>();
    ctx->main_track_id = 1;
    ctx->camera_track_id = 2;
    ctx->camera_layouts = {{0, 1u << 30, fendra::avf_build::CameraBubbleLayout{0.24f, 0.04f,
                                                                               fendra::previewserve::BubbleCorner::BottomRight, true}}};
    ctx->zoom_simulator = std::make_shared<fendra::effects::zoom::GlobalZoomSimulator const>(
        fendra::effects::zoom::GlobalZoomSimulator::create({{std::nullopt, 0, 60000, 1.5, 0.5, 0.5, false}}, nullptr, 60000));
    ctx->render_width = 1920;
    ctx->render_height = 1080;
    fendra::avf_build::install_export_context(ctx);
    auto render = platform::media::RenderContext::create(1920, 1080);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    int const n = 600;
    auto t0 = std::chrono::steady_clock::now();
    int const in_flight = 2 * platform::runtime::row_pool().thread_count();
    for (int k = 0; k < n; ++k) {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return k - done < in_flight; });
        }
        auto req = std::make_shared<platform::media::CompositionRequest>(
            k, platform::media::MediaTime{k, 30}, std::map<std::int32_t, std::shared_ptr<platform::media::Image const>>{{1, main}, {2, cam}},
            render, [&](platform::media::CompositionRequest&) {
                std::lock_guard lock(m);
                ++done;
                cv.notify_all();
            });
        fendra::avf_build::FendraCompositor().start_request(req);
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done == n; });
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return n / elapsed;
}

}  // namespace

int main() {
    auto dir = platform::fs::TempDir::create("bench-export-mp4");
    if (!dir) return 1;
    fs::path project = dir->path() / "project";
    fs::path src(FENDRA_SOURCE_DIR), build(FENDRA_BUILD_DIR);
    if (!run((src / "scripts/make-export-fixture").string(), {project.string(), "--minutes", "1", "--build", build.string()})) return 1;
    fs::path screen = project / "sources/screen.mp4", camera = project / "sources/camera.mp4";
    fs::path mic = project / "user-inputs-1.m4a";

    // 1. Ours.
    Json graph = {{"version", 1}, {"interactionsPath", nullptr},
                  {"audioTracks", Json::array({{{"trackKey", "user-inputs"}, {"muted", false},
                                                {"segments", Json::array({{{"absPath", mic.string()}, {"compStartMs", 0}, {"compEndMs", 60000},
                                                                           {"sourceStartMs", 0}, {"playbackSpeed", 1.0}, {"volume", 1.0}}})}}})},
                  {"videoMain", Json::array({segment(screen, 60000)})},
                  {"videoCamera", Json::array({segment(camera, 60000)})},
                  {"videoMainZoomEffects", Json::array({{{"startMs", 0}, {"endMs", 60000}, {"amount", 1.5}, {"anchorX", 0.5},
                                                         {"anchorY", 0.5}, {"followMode", nullptr}, {"exactPreview", nullptr}}})},
                  {"videoMainClickIndicators", Json::array()}};
    Json settings = {{"audioOnly", false}, {"container", "mp4"},
                     {"video", {{"codec", "h264"}, {"width", 1920}, {"height", 1080}, {"fps", 30}, {"scaling", "fit"},
                                {"avfoundationQuality", "medium"}, {"qualityMode", ""}, {"qualityValue", 0}}},
                     {"audio", {{"codec", "aac"}, {"sampleRate", 48000}, {"channels", 2}, {"channelLayout", "stereo"}}}};
    Json call = {{"cmd", "export_media"},
                 {"args", {{"previewserveRequest", {{"projectPath", project.string()}, {"outputPath", "out/ours.mp4"}, {"graph", graph},
                                                    {"cameraOverlay", {{"enabled", true}, {"bubblePosition", "bottom-right"},
                                                                       {"bubbleSizePercent", 0.24}, {"bubblePaddingPercentMinSide", 0.04}}},
                                                    {"jobId", "bench"}, {"totalDurationMs", 0}, {"settings", settings}}}}}};
    Measured const ours = run_measured((build / "src/invoke/fendra-invoke").string(),
                                       {"--app-data", (dir->path() / "app").string(), "--timeout", "600"},
                                       dir->path() / "ours.log", call.dump() + "\n");
    if (!fs::exists(project / "out/ours.mp4")) {
        fmt::print(stderr, "bench: our export wrote no file; see {}\n", (dir->path() / "ours.log").string());
        return 1;
    }

    // 2. ffmpeg, the same composition.
    fs::path mask = dir->path() / "mask.png", bars = dir->path() / "bars.png";
    run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=black:s=259x259", "-vf",
                   "format=gray,geq=lum='if(lt(hypot(X-129.5,Y-129.5),129.5),255,0)'", "-frames:v", "1", mask.string()});
    run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=white@0.4:s=303x303,format=rgba", "-frames:v", "1", bars.string()});
    std::string const filter =
        "[0:v]crop=1280:720:320:180,scale=1920:1080:flags=bilinear[bg];"
        "[1:v]scale=-2:259,crop=259:259[cam];[2:v]format=gray[m];[cam][m]alphamerge[bub];"
        "[bg][3:v]overlay=1596:716[withbars];[withbars][bub]overlay=1618:778:format=auto,format=yuv420p[v]";
    Measured const ffmpeg = run_measured(
        "ffmpeg",
        {"-v", "error", "-y", "-i", screen.string(), "-i", camera.string(), "-loop", "1", "-i", mask.string(), "-loop", "1",
         "-i", bars.string(), "-i", mic.string(), "-filter_complex", filter, "-map", "[v]", "-map", "4:a", "-t", "60", "-c:v",
         "libx264", "-preset", "veryfast", "-crf", "23", "-g", "60", "-profile:v", "high", "-c:a", "aac", "-b:a", "160k",
         (dir->path() / "ffmpeg.mp4").string()},
        dir->path() / "ffmpeg.log");

    // 3. x264 alone on raw NV12 frames.
    fs::path raw = dir->path() / "frames.nv12";
    run("ffmpeg", {"-v", "error", "-y", "-i", screen.string(), "-frames:v", std::to_string(kFrames), "-f", "rawvideo", "-pix_fmt",
                   "nv12", raw.string()});
    Measured const x264 = run_measured("ffmpeg",
                                       {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30",
                                        "-i", raw.string(), "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-g", "60",
                                        "-profile:v", "high", (dir->path() / "x264.mp4").string()},
                                       dir->path() / "x264.log");
    fs::remove(raw);

    // 4. The compositor alone.
    double const compose = compositor_fps(screen, camera);

    auto fps = [](double s) { return s > 0 ? kFrames / s : -1.0; };
    fmt::print("export_mp4 (60 s, 1920x1080 at 30 fps, medium preset)\n");
    fmt::print("  ours             {:7.1f} frames/s  ({:.1f} s, peak {:.0f} MB)\n", fps(ours.seconds), ours.seconds, ours.peak_mb);
    fmt::print("  ffmpeg           {:7.1f} frames/s  ({:.1f} s, peak {:.0f} MB)\n", fps(ffmpeg.seconds), ffmpeg.seconds,
               ffmpeg.peak_mb);
    fmt::print("  x264 alone       {:7.1f} frames/s  ({:.1f} s, peak {:.0f} MB)\n", fps(x264.seconds), x264.seconds,
               x264.peak_mb);
    fmt::print("  compositor alone {:7.1f} frames/s\n", compose);
    fmt::print("  ours/ffmpeg time {:.2f} (goal <= 1)   ours/x264 time {:.2f} (goal <= 1.15)   compositor/x264 rate {:.2f} (goal > 4)\n",
               ours.seconds / ffmpeg.seconds, ours.seconds / x264.seconds, compose / fps(x264.seconds));
    fmt::print("  ours/ffmpeg peak memory {:.2f} (goal <= 1)\n", ours.peak_mb / ffmpeg.peak_mb);
    return ours.seconds > 0 ? 0 : 1;
}
