// Rendering a 10 s window of a one-hour timeline's audio through the composition renderer, against
// running the same ffmpeg work by hand (the renderer's own inputs and filter script, one ffmpeg
// call) in the same run. The ratio is the renderer's overhead: reading the project and timeline,
// planning, writing the script, spawning.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "bench/common/hour_project.h"
#include "platform/fs/process_paths.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/media_tools/audio_snippets.h"
#include "src/media_tools/composition_audio.h"
#include "src/media_tools/timeline_track.h"
#include "src/media_tools/tool_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace fendra;

struct Fixture {
    platform::fs::TempDir dir;
    std::string timeline;
    composition_audio::CompositionPlan plan;
};

constexpr uint64_t kWindowStartMs = 1'800'000;
constexpr uint64_t kWindowEndMs = kWindowStartMs + 10'000;
double g_renderer_ms = 0;
double g_by_hand_ms = 0;

// An hour of 16 kHz speech-like audio and a timeline of 720 five-second segments cut from it with
// jumps, some sped up and some quieter: the shape of an edited screen recording.
Fixture* g_fixture = nullptr;

Fixture& fixture() {
    static Fixture* f = g_fixture = [] {
        auto dir = platform::fs::TempDir::create("fendra-bench-media");
        if (!dir) std::abort();
        auto* fx = new Fixture{std::move(*dir), {}, {}};
        auto const d = fx->dir.path();
        fx->timeline = bench::write_hour_project(d, "0.4*sin(2*PI*(200+100*sin(t/3))*t)");
        auto timeline = timeline::read_timeline_track_file(fx->timeline, timeline::TimelineReading::Lenient);
        fx->plan = composition_audio::plan_composition_window(timeline->base, d, d / "extract_1_0.wav", kWindowStartMs,
                                                              kWindowEndMs, 48000);
        return fx;
    }();
    return *f;
}

void BM_RendererWindow10sOfOneHour(benchmark::State& state) {
    auto& fx = fixture();
    auto const out = fx.dir.path() / "renderer.wav";
    double total_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = composition_audio::build_composition_audio_window_wav_with_timeline_json(
            fx.dir.path(), "1:0", kWindowStartMs, kWindowEndMs, out, 48000, std::nullopt);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!r) state.SkipWithError(r.error().c_str());
    }
    g_renderer_ms = total_ms / double(state.iterations());
}

void BM_FfmpegByHandWindow10sOfOneHour(benchmark::State& state) {
    auto& fx = fixture();
    auto const script = composition_audio::composition_ffmpeg_script(fx.plan, 48000);
    auto const script_path = fx.dir.path() / "by-hand.ff";
    std::ofstream(script_path) << script.filter_script;
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-v", "error"};
    args.insert(args.end(), script.input_args.begin(), script.input_args.end());
    args.insert(args.end(), {"-filter_complex_script", script_path.string(), "-map", "[out]", "-ac", "1", "-ar", "48000",
                             "-c:a", "pcm_s16le", "-y", (fx.dir.path() / "by-hand.wav").string()});
    double total_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!bench::run_tool("/usr/bin/ffmpeg", args)) state.SkipWithError("ffmpeg failed");
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    g_by_hand_ms = total_ms / double(state.iterations());
}

// The whole hour at 16 kHz, as the transcription jobs render it (no peer: for scale only).
void BM_RendererFullOneHour16k(benchmark::State& state) {
    auto& fx = fixture();
    for (auto _ : state) {
        auto r = composition_audio::build_composition_audio_full_wav_with_timeline_json(
            fx.dir.path(), "1:0", fx.dir.path() / "full.wav", 16000, std::nullopt);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}

BENCHMARK(BM_RendererWindow10sOfOneHour)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FfmpegByHandWindow10sOfOneHour)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RendererFullOneHour16k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_renderer_ms > 0 && g_by_hand_ms > 0) {
        std::printf("window render: renderer %.1f ms, ffmpeg by hand %.1f ms, ratio %.2f (pieces in window: %zu)\n",
                    g_renderer_ms, g_by_hand_ms, g_renderer_ms / g_by_hand_ms, fixture().plan.pieces.size());
    }
    delete g_fixture;  // removes the hour of audio it generated
    return 0;
}
