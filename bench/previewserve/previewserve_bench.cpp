// Offline rendering of a 10-minute render graph to a 16-bit WAV file (decode every clip range,
// mix, convert, write), against ffmpeg mixing the same clip ranges with the same offsets and
// volumes (atrim/adelay/volume into amix without normalisation) into the same WAV format, in the
// same run. The counter "vs_ffmpeg" is our time over ffmpeg's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "platform/audio/wav_reader.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/previewserve/audio/audio_export.h"

namespace {

using fendra::previewserve::graph::PreviewServeGraphV1;

struct Clip {
    std::string path;
    std::uint64_t comp_start_ms, comp_end_ms, source_start_ms;
    float volume;
};

struct Fixture {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("bench-previewserve");
    std::vector<Clip> clips;
    PreviewServeGraphV1 graph;
    Fixture() {
        // Four 70 s sources: three tones as WAV at 48 and 44.1 kHz and one as AAC.
        std::vector<std::string> sources;
        struct Source { int hz; int rate; char const* ext; };
        for (auto [hz, rate, ext] : {Source{220, 48000, "wav"}, Source{330, 44100, "wav"}, Source{440, 48000, "m4a"},
                                     Source{550, 48000, "wav"}}) {
            auto path = (dir.path() / fmt::format("tone{}.{}", hz, ext)).string();
            auto made = platform::process::run(
                {"ffmpeg",
                 {"-v", "error", "-y", "-f", "lavfi", "-i",
                  fmt::format("sine=frequency={}:sample_rate={}:duration=70", hz, rate), "-ac", "2", path}});
            if (!made || !made->success()) std::abort();
            sources.push_back(path);
        }
        // Track a: 60 segments of 9.5 s every 10 s; track b: 20 segments of 25 s every 30 s,
        // overlapping track a.
        graph.audio_tracks.push_back({"a", false, {}});
        graph.audio_tracks.push_back({"b", false, {}});
        for (int i = 0; i < 60; ++i)
            clips.push_back({sources[i % 3], i * 10000ull, i * 10000ull + 9500, (i % 5) * 10000ull, 0.4f});
        for (int i = 0; i < 20; ++i)
            clips.push_back({sources[3], i * 30000ull + 2000, i * 30000ull + 27000, (i % 3) * 15000ull, 0.3f});
        for (std::size_t i = 0; i < clips.size(); ++i) {
            auto const& c = clips[i];
            graph.audio_tracks[i < 60 ? 0 : 1].segments.push_back(
                {c.path, c.comp_start_ms, c.comp_end_ms, c.source_start_ms, 1.0f, c.volume});
        }
    }
    std::vector<std::string> ffmpeg_args(std::string const& out) const {
        std::vector<std::string> args = {"-v", "error", "-y"};
        for (auto const& c : clips) {
            args.insert(args.end(), {"-ss", fmt::format("{:.3f}", c.source_start_ms / 1000.0), "-t",
                                     fmt::format("{:.3f}", (c.comp_end_ms - c.comp_start_ms) / 1000.0), "-i", c.path});
        }
        std::string filter;
        for (std::size_t i = 0; i < clips.size(); ++i)
            filter += fmt::format("[{}:a]aresample=48000,volume={},adelay={}|{}[s{}];", i, clips[i].volume,
                                  clips[i].comp_start_ms, clips[i].comp_start_ms, i);
        for (std::size_t i = 0; i < clips.size(); ++i) filter += fmt::format("[s{}]", i);
        filter += fmt::format("amix=inputs={}:normalize=0:duration=longest[out]", clips.size());
        args.insert(args.end(), {"-filter_complex", filter, "-map", "[out]", "-c:a", "pcm_s16le", "-ar", "48000",
                                 "-ac", "2", out});
        return args;
    }
};

void BM_RenderTenMinuteGraphToWav(benchmark::State& state) {
    static Fixture fx;
    auto ours_path = (fx.dir.path() / "ours.wav").string();
    auto peer_path = (fx.dir.path() / "ffmpeg.wav").string();
    double ours_s = 0, peer_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto done = fendra::previewserve::audio::export_graph_wav(fx.graph, ours_path, 48000, 2);
        auto t1 = std::chrono::steady_clock::now();
        if (!done) state.SkipWithError(done.error().c_str());
        auto peer = platform::process::run({"ffmpeg", fx.ffmpeg_args(peer_path)});
        auto t2 = std::chrono::steady_clock::now();
        if (!peer || !peer->success()) state.SkipWithError(peer ? peer->stderr_bytes.c_str() : peer.error().c_str());
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        peer_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["ours_s"] = ours_s / state.iterations();
    state.counters["ffmpeg_s"] = peer_s / state.iterations();
    state.counters["vs_ffmpeg"] = ours_s / peer_s;
    state.counters["audio_s"] = 600;
    // The two mixes are the same signal: their normalised correlation (1 = identical shape).
    auto a = platform::audio::read_wav_file(ours_path);
    auto b = platform::audio::read_wav_file(peer_path);
    if (a && b) {
        double xy = 0, xx = 0, yy = 0;
        std::size_t n = std::min(a->samples.size(), b->samples.size());
        for (std::size_t i = 0; i < n; ++i) {
            xy += a->samples[i] * b->samples[i];
            xx += a->samples[i] * a->samples[i];
            yy += b->samples[i] * b->samples[i];
        }
        state.counters["correlation"] = xy / std::sqrt(xx * yy + 1e-30);
        state.counters["frames_ours"] = static_cast<double>(a->frame_count());
        state.counters["frames_ffmpeg"] = static_cast<double>(b->frame_count());
    }
}
BENCHMARK(BM_RenderTenMinuteGraphToWav)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
