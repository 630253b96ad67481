// Preview video, each peer in the same run with the same thread count:
// (1) one composed frame (zoom x2 and a camera bubble, source frames from the render thread's
//     cache, so the compositing passes are what is timed) at 1920x1080 and 2560x1440, against an
//     ffmpeg filter graph on rawvideo inputs that makes the same frame (crop and neighbour scale,
//     the camera masked into a disc, overlay), per frame; "vs_ffmpeg" is our time over ffmpeg's
//     and "vs_copy" our time over copying the frame once per pass (five passes).
// (2) decoding a 60 s 1080p30 H.264 clip through the render thread to RGBA 1280x720 and to NV12,
//     against ffmpeg decoding and scaling the same clip to a null output; "vs_ffmpeg" as above.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/runtime/row_pool.h"
#include "src/effects/zoom_simulator.h"
#include "src/previewserve/avf_render.h"
#include "src/previewserve/video_render.h"

namespace {

namespace vr = fendra::previewserve::video_render;
using Clock = std::chrono::steady_clock;

platform::fs::TempDir& dir() {
    static platform::fs::TempDir d = *platform::fs::TempDir::create("bench-preview-video");
    return d;
}

std::string make_clip(std::string const& name, std::vector<std::string> options) {
    std::string const out = (dir().path() / name).string();
    if (std::filesystem::exists(out)) return out;
    options.insert(options.begin(), out);
    auto r = platform::process::run({std::string(FENDRA_SOURCE_DIR) + "/scripts/make-index-clip", options});
    if (!r || !r->success()) {
        std::fprintf(stderr, "make-index-clip failed: %s\n", r ? r->stderr_bytes.c_str() : r.error().c_str());
        std::abort();
    }
    return out;
}

double seconds_of(std::function<void()> const& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string threads() {
    return std::to_string(platform::runtime::row_pool().thread_count());
}

void ComposedFrame(benchmark::State& state) {
    std::uint32_t const W = static_cast<std::uint32_t>(state.range(0)), H = static_cast<std::uint32_t>(state.range(1));
    std::string const main = make_clip(fmt::format("main{}.mp4", W), {"--size", fmt::format("{}x{}", W, H), "--duration", "1"});
    std::string const cam = make_clip("cam.mp4", {"--size", "640x480", "--duration", "1"});
    vr::CameraOverlayOptions const opts{true, "bottom-right", 0.24f, 0.04f};
    vr::FrameZoom const zoom{2.0f, 0.4f, 0.6f};
    auto frame = [&] {
        return vr::render_processed_rgba_frame("bench", main, cam, 500, 500, W, H, opts, zoom, {});
    };
    auto first = frame();  // decoders opened, frames cached
    if (!first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(frame());

    // The peer: the same frame from rawvideo inputs (the fitted source and the camera at the
    // bubble's diameter, as the render thread hands them over).
    vr::BubbleSize const b = vr::camera_bubble_size(W, H, opts);
    auto main_raw = vr::render_source_rgba_frame_with_layout("bench", main, 500, W, H, vr::FrameLayout::Fit);
    auto cam_raw = vr::render_source_rgba_frame_with_layout("bench", cam, 500, b.diameter, b.diameter, vr::FrameLayout::Fill);
    std::string const main_file = (dir().path() / fmt::format("main{}.rgba", W)).string();
    std::string const cam_file = (dir().path() / fmt::format("cam{}.rgba", W)).string();
    std::ofstream(main_file, std::ios::binary).write(reinterpret_cast<char const*>(main_raw->rgba.data()), main_raw->rgba.size());
    std::ofstream(cam_file, std::ios::binary).write(reinterpret_cast<char const*>(cam_raw->rgba.data()), cam_raw->rgba.size());
    auto vp = fendra::effects::zoom::resolve_normalized_zoom_viewport(zoom.scale, zoom.anchor_x, zoom.anchor_y);
    std::uint32_t const X = W - (b.padding + b.diameter), Y = H - (b.padding + b.diameter);
    double const half = b.diameter / 2.0;
    std::string const graph = fmt::format(
        "[0:v]crop={}:{}:{}:{},scale={}:{}:flags=neighbor[z];"
        "[1:v]geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lte(hypot(X+0.5-{h},Y+0.5-{h}),{h}),alpha(X,Y),0)'[c];"
        "[z][c]overlay={}:{}:format=auto,format=rgba",
        static_cast<int>(vp.width * W), static_cast<int>(vp.height * H), static_cast<int>(vp.x * W),
        static_cast<int>(vp.y * H), W, H, X, Y, fmt::arg("h", half));
    int const frames = 30;
    std::string const size = fmt::format("{}x{}", W, H), csize = fmt::format("{}x{}", b.diameter, b.diameter);
    std::vector<std::string> args = {"-v", "error", "-y", "-filter_threads", threads(), "-filter_complex_threads", threads(),
                                     "-stream_loop", std::to_string(frames - 1), "-f", "rawvideo", "-pix_fmt", "rgba",
                                     "-s", size, "-i", main_file, "-stream_loop", std::to_string(frames - 1), "-f",
                                     "rawvideo", "-pix_fmt", "rgba", "-s", csize, "-i", cam_file, "-filter_complex", graph,
                                     "-f", "rawvideo", "-pix_fmt", "rgba"};
    std::string const peer_out = (dir().path() / "peer.rgba").string();
    std::vector<std::string> run_args = args;
    run_args.push_back(peer_out);
    double const peer = seconds_of([&] { platform::process::run({"ffmpeg", run_args}); }) / frames;
    // Equality of one frame within 2 levels.
    std::ifstream in(peer_out, std::ios::binary);
    std::vector<std::uint8_t> ref(first->rgba.size());
    in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size()));
    std::size_t off = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) off += std::abs(int(ref[i]) - int(first->rgba[i])) > 2;
    state.counters["peer_ms"] = peer * 1e3;
    state.counters["bytes_off_vs_peer"] = static_cast<double>(off);

    // Memory bandwidth floor: the frame copied once per pass (fill, placement, zoom copy and
    // write, bubble rows).
    std::vector<std::uint8_t> a(first->rgba.size()), bbuf(first->rgba.size());
    int const reps = 20;
    double const copy = seconds_of([&] {
                            for (int i = 0; i < reps; ++i) {
                                std::memcpy(bbuf.data(), a.data(), a.size());
                                benchmark::DoNotOptimize(bbuf.data());
                            }
                        }) / reps * 5;
    double const ours = seconds_of([&] {
                            for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(frame());
                        }) / 10;
    state.counters["vs_ffmpeg"] = ours / peer;
    state.counters["vs_copy"] = ours / copy;
}
BENCHMARK(ComposedFrame)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond)->UseRealTime();

void DecodeThroughput(benchmark::State& state) {
    bool const nv12 = state.range(0) == 1;
    std::string const clip = make_clip("long.mp4", {"--duration", "60"});
    int const frames = 1800;
    double ours = 0;
    for (auto _ : state) {
        // A fresh copy each round so the render thread opens it anew.
        std::string const path = (dir().path() / fmt::format("run{}.mp4", nv12)).string();
        std::filesystem::remove(path);
        std::filesystem::create_symlink(clip, path);
        ours = seconds_of([&] {
            for (int i = 0; i < frames; ++i) {
                auto t = static_cast<std::uint64_t>(i * 1000.0 / 30.0);
                if (nv12) {
                    auto f = fendra::previewserve::avf_render::render_source_pixel_buffer_avfoundation_threaded_for_session(
                        "bench", path, t, 1280, 720);
                    if (!f) return state.SkipWithError(f.error().c_str());
                } else {
                    auto f = fendra::previewserve::avf_render::render_source_rgba_frame_avfoundation_threaded_for_session(
                        "bench", path, t, 1280, 720);
                    if (!f) return state.SkipWithError(f.error().c_str());
                }
            }
        });
    }
    double const peer = seconds_of([&] {
        platform::process::run({"ffmpeg", {"-v", "error", "-threads", "4", "-i", clip, "-vf", "scale=1280:720:flags=neighbor",
                                           "-pix_fmt", nv12 ? "nv12" : "rgba", "-f", "null", "-"}});
    });
    state.counters["fps"] = frames / ours;
    state.counters["peer_fps"] = frames / peer;
    state.counters["vs_ffmpeg"] = ours / peer;
}
BENCHMARK(DecodeThroughput)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
