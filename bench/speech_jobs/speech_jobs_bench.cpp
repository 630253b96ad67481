// The speech jobs against the ffmpeg work they stand on, in one run:
// - detect_ffmpeg_silence_segments over one hour of edit (720 segments), against one ffmpeg command
//   running the same composition graph and silencedetect in one pass (goal: at or below it), and
//   silencedetect over the unedited extract (the floor). The single graph holds all 720 pieces of the
//   hour at once and takes minutes (over ten on a loaded 15-core machine, against about 5 s for the
//   job, which renders the composition first and then runs silencedetect on the WAV);
// - retranscribe_segment of a 20 s, five-slice segment with an instant stand-in recogniser, against
//   rendering the same snippet with ffmpeg by hand: the job's own work is the difference.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "bench/common/hour_project.h"
#include "platform/fs/process_paths.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/commands/command_test_app.h"
#include "src/ffmpeg_silence/ffmpeg_silence.h"
#include "src/media_tools/audio_snippets.h"
#include "src/media_tools/composition_audio.h"
#include "src/media_tools/timeline_track.h"
#include "src/media_tools/tool_paths.h"
#include "src/whisper_backend/speech_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace fendra;

struct Fixture {
    platform::fs::TempDir dir;
    std::string timeline;
};

Fixture* g_fixture = nullptr;
std::map<std::string, double> g_ms;

// An hour of 16 kHz audio with pauses and a timeline of 720 segments cut from it with jumps, some
// sped up and some quieter (the media tools' benchmark timeline).
Fixture& fixture() {
    static Fixture* f = g_fixture = [] {
        auto dir = platform::fs::TempDir::create("fendra-bench-speech");
        if (!dir) std::abort();
        auto* fx = new Fixture{std::move(*dir), {}};
        auto const d = fx->dir.path();
        fx->timeline = bench::write_hour_project(d, "'0.4*sin(2*PI*(200+100*sin(t/3))*t)*lt(mod(t,7),4)'");
        return fx;
    }();
    return *f;
}

std::string const kFilter = "silencedetect=noise=-30dB:d=1";

void timed(benchmark::State& state, char const* name, std::function<bool()> const& body) {
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!body()) state.SkipWithError(name);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    g_ms[name] = total / double(state.iterations());
}

void BM_FfmpegSilenceJobOneHourEdit(benchmark::State& state) {
    auto& fx = fixture();
    std::vector<vad::SilenceDetectionTrack> tracks = {{1, 0, "1:0", std::nullopt}};
    ffmpeg_silence::FfmpegSilenceDetectOptions options{-30.0, 1.0};
    timed(state, "job", [&] {
        auto r = ffmpeg_silence::detect_ffmpeg_silence_segments(fx.dir.path().string(), options, tracks);
        if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
        return r.has_value() && !r->at(0).silences.empty();
    });
}

void BM_FfmpegOnePassGraphAndSilencedetect(benchmark::State& state) {
    auto& fx = fixture();
    auto timeline = timeline::read_timeline_track_file(fx.timeline, timeline::TimelineReading::Lenient);
    auto plan = composition_audio::plan_composition_window(timeline->base, fx.dir.path(), fx.dir.path() / "extract_1_0.wav",
                                                           0, 3'600'000, 16000);
    auto script = composition_audio::composition_ffmpeg_script(plan, 16000);
    auto const script_path = fx.dir.path() / "one-pass.ff";
    std::ofstream(script_path) << script.filter_script << ";[out]" << kFilter << "[det]";
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "info", "-nostats"};
    args.insert(args.end(), script.input_args.begin(), script.input_args.end());
    args.insert(args.end(), {"-filter_complex_script", script_path.string(), "-map", "[det]", "-f", "null", "-"});
    timed(state, "one-pass", [&] { return bench::run_tool("/usr/bin/ffmpeg", args); });
}

void BM_SilencedetectUneditedExtract(benchmark::State& state) {
    auto& fx = fixture();
    timed(state, "floor", [&] {
        return bench::run_tool("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "info", "-nostats", "-i",
                                       (fx.dir.path() / "extract_1_0.wav").string(), "-af", kFilter, "-f", "null", "-"});
    });
}

std::vector<audio_snippets::SourceSlice> const kSlices = {
    {60'000, 4'000}, {70'000, 4'000}, {80'000, 4'000, true}, {90'000, 4'000}, {100'000, 4'000}};

void BM_RetranscribeSegmentInstantRecogniser(benchmark::State& state) {
    auto& fx = fixture();
    auto resources = platform::fs::TempDir::create("fendra-bench-speech-res");
    auto app = commands::testing::CommandTestApp::start("fendra-bench-speech-app", {.resource_dir = resources->path()});
    if (!app) {
        state.SkipWithError(app.error().c_str());
        return;
    }
    speech_testing::install_whisper_models((*app)->data_dir(), "whisper-tiny-mlx", resources->path());
    speech_testing::select_models((*app)->data_dir(), "whisper-tiny-mlx");
    auto fake = std::make_shared<speech_testing::FakeWhisper>();
    fake->transcript = R"({"segments":[{"start":0.5,"end":3.5,"text":" a","words":[{"word":"a","start":0.5,"end":3.5}]}]})";
    tarnik::bridge::ScopedRunner<tarnik::bridge::WhisperJob> runner(fake);
    platform::json::Json slices = platform::json::to_json(kSlices);
    platform::json::Json args = {{"projectPath", fx.dir.path().string()}, {"trackKey", "1:0"}, {"segmentId", "bench"},
                                 {"segmentIndex", 0}, {"sourceOffsetMs", 60'000}, {"durationMs", 44'000},
                                 {"jobId", "b"}, {"slices", slices}};
    timed(state, "segment-job", [&] { return (*app)->invoke("retranscribe_segment", args).ok; });
}

void BM_SnippetByHand(benchmark::State& state) {
    auto& fx = fixture();
    auto const script_path = fx.dir.path() / "snippet-by-hand.ff";
    std::ofstream(script_path) << audio_snippets::snippet_filter_script(kSlices, {}, 16000);
    timed(state, "snippet-by-hand", [&] {
        return bench::run_tool("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i",
                                       (fx.dir.path() / "extract_1_0.wav").string(), "-filter_complex_script",
                                       script_path.string(), "-map", "[out]", "-ac", "1", "-ar", "16000", "-y",
                                       (fx.dir.path() / "snippet-by-hand.wav").string()});
    });
}

BENCHMARK(BM_FfmpegSilenceJobOneHourEdit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FfmpegOnePassGraphAndSilencedetect)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SilencedetectUneditedExtract)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RetranscribeSegmentInstantRecogniser)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SnippetByHand)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ms["job"] > 0 && g_ms["one-pass"] > 0 && g_ms["floor"] > 0)
        std::printf("ffmpeg silences of one hour of edit: job %.0f ms, one ffmpeg pass %.0f ms (ratio %.2f, goal <= 1), "
                    "silencedetect over the unedited extract %.0f ms (job / floor %.2f)\n",
                    g_ms["job"], g_ms["one-pass"], g_ms["job"] / g_ms["one-pass"], g_ms["floor"],
                    g_ms["job"] / g_ms["floor"]);
    if (g_ms["segment-job"] > 0 && g_ms["snippet-by-hand"] > 0)
        std::printf("retranscribe_segment (20 s, five slices, instant recogniser): job %.1f ms, snippet by hand %.1f ms, "
                    "job's own work %.1f%% of it (goal < 10%%)\n",
                    g_ms["segment-job"], g_ms["snippet-by-hand"],
                    100.0 * (g_ms["segment-job"] - g_ms["snippet-by-hand"]) / g_ms["snippet-by-hand"]);
    delete g_fixture;
    return 0;
}
