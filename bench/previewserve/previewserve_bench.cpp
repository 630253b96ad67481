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
#include "bench/previewserve/ten_minute_graph.h"

namespace {

using Fixture = bench_previewserve::TenMinuteGraph;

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
