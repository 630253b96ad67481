// Offline rendering of a 10-minute render graph to a 16-bit WAV file (decode every clip range,
// mix, convert, write), against ffmpeg mixing the same clip ranges with the same offsets and
// volumes (atrim/adelay/volume into amix without normalisation) into the same WAV format, in the
// same run. The counter "vs_ffmpeg" is our time over ffmpeg's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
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


// Peak memory of exporting one long recording (a single segment over all of it), measured in a
// child process so that each length starts from the same baseline. Counters: the peak resident
// size, the decoded clip's own size (frames x channels x 4 bytes, which the graph holds by design)
// and "overhead_mib", the peak beyond the clip and the process's baseline: it must not grow with
// the recording's length.
void BM_LongRecordingExportMemory(benchmark::State& state) {
    auto const minutes = static_cast<std::uint64_t>(state.range(0));
    platform::fs::TempDir dir = *platform::fs::TempDir::create("bench-previewserve-long");
    auto source = (dir.path() / "long.flac").string();
    auto made = platform::process::run(
        {"ffmpeg",
         {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t",
          std::to_string(minutes * 60), "-c:a", "flac", source}});
    if (!made || !made->success()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    fendra::previewserve::graph::PreviewServeGraphV1 graph;
    graph.audio_tracks.push_back({"mic", false, {{source, 0, minutes * 60000, 0, 1.0f, 1.0f}}});
    auto out = (dir.path() / "long.wav").string();
    double peak_mib = 0, baseline_mib = 0, seconds = 0;
    for (auto _ : state) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) std::abort();
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            auto t0 = std::chrono::steady_clock::now();
            auto done = fendra::previewserve::audio::export_graph_wav(graph, out, 48000, 2);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            double report[3] = {done ? after.ru_maxrss / 1024.0 : -1.0, before.ru_maxrss / 1024.0, took};
            (void)!::write(pipe_fds[1], report, sizeof report);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        double report[3] = {-1, 0, 0};
        (void)!::read(pipe_fds[0], report, sizeof report);
        ::close(pipe_fds[0]);
        ::waitpid(child, nullptr, 0);
        if (report[0] < 0) {
            state.SkipWithError("export failed");
            return;
        }
        peak_mib = report[0];
        baseline_mib = report[1];
        seconds = report[2];
        state.SetIterationTime(seconds);
    }
    double clip_mib = minutes * 60.0 * 48000 * 2 * 4 / (1024.0 * 1024.0);
    state.counters["minutes"] = static_cast<double>(minutes);
    state.counters["peak_mib"] = peak_mib;
    state.counters["clip_mib"] = clip_mib;
    state.counters["overhead_mib"] = peak_mib - baseline_mib - clip_mib;
    state.counters["export_s"] = seconds;
}
BENCHMARK(BM_LongRecordingExportMemory)->Arg(15)->Arg(60)->Arg(120)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
