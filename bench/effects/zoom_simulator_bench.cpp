// The zoom simulator over a one-hour timeline: what building it costs, and how many state
// queries per second preview and export get from it (one thread, and many threads at once the
// way export frames query it).
#include <random>
#include <string>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "src/effects/zoom_simulator.h"

namespace {

using namespace fendra::effects::zoom;

constexpr uint64_t kHourMs = 3600 * 1000;

struct Timeline {
    std::vector<ZoomSegment> segments;
    RecordingInteractionsFile log;
};

// 500 zoom segments (every other one bounded), a cursor move every 72 ms and a focused input
// every 30 s: a busy hour of screen recording.
Timeline const& busy_hour() {
    static Timeline const timeline = [] {
        Timeline t;
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 500; ++i) {
            uint64_t start = static_cast<uint64_t>(i) * (kHourMs / 500);
            t.segments.push_back({i % 2 ? std::optional<std::string>("bounded") : std::nullopt, start,
                                  start + 4000 + (rng() % 3000), 1.5 + unit(rng), unit(rng), unit(rng), false});
        }
        for (uint64_t ms = 0; ms < kHourMs; ms += 72) t.log.cursor_moves.push_back({"arrow", ms, unit(rng), unit(rng)});
        for (uint64_t ms = 0; ms < kHourMs; ms += 30000) {
            RecordingInteractionFocusedInput in;
            in.time_ms = ms;
            in.last_active_ms = ms + 1500;
            in.rect = NormalizedRect{unit(rng) * 0.8, unit(rng) * 0.9, 0.2, 0.05};
            in.id = "focus-input";
            t.log.focused_inputs.push_back(in);
        }
        return t;
    }();
    return timeline;
}

GlobalZoomSimulator const& hour_simulator() {
    static GlobalZoomSimulator const sim =
        GlobalZoomSimulator::create(busy_hour().segments, &busy_hour().log, kHourMs);
    return sim;
}

void BM_BuildOneHour(benchmark::State& state) {
    auto const& t = busy_hour();
    for (auto _ : state) {
        auto sim = GlobalZoomSimulator::create(t.segments, &t.log, kHourMs);
        benchmark::DoNotOptimize(sim.sample_count());
    }
    state.counters["samples"] = static_cast<double>(hour_simulator().sample_count());
}
BENCHMARK(BM_BuildOneHour)->Unit(benchmark::kMillisecond);

// Queries at frame times spread over the hour (a 33 ms stride from a random start keeps the
// access pattern of playback; the offset defeats caching of one entry).
void BM_StateAtOneHour(benchmark::State& state) {
    auto const& sim = hour_simulator();
    uint64_t t = static_cast<uint64_t>(state.thread_index()) * 977 * 1000;
    double sum = 0.0;
    for (auto _ : state) {
        auto s = sim.state_at(t);
        sum += s.scale;
        t += 33;
        if (t > kHourMs) t -= kHourMs;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateAtOneHour)->Threads(1)->Threads(8)->Threads(16);

// Random times: the worst case for the cache.
void BM_StateAtRandom(benchmark::State& state) {
    auto const& sim = hour_simulator();
    std::mt19937_64 rng(11 + static_cast<uint64_t>(state.thread_index()));
    double sum = 0.0;
    for (auto _ : state) {
        auto s = sim.state_at(rng() % kHourMs);
        sum += s.anchor_x;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateAtRandom)->Threads(1)->Threads(16);

// Reading the log of a busy hour: a pointer line every 33 ms and a click every 5 s (about 110k lines).
void BM_ParseOneHourLog(benchmark::State& state) {
    std::string text = R"({"height":1800,"scale":2.0,"type":"metadata","width":2880})"
                       "\n";
    for (uint64_t ms = 0; ms < kHourMs; ms += 33) {
        text += fmt::format(R"({{"cursor_type":"arrow","time_ms":{},"type":"mouse_move","x":{}.5,"y":{}.25}})", ms,
                            ms % 1440, ms % 900);
        text += '\n';
        if (ms % 5000 < 33)
            text += fmt::format(R"({{"button":"left","cursor_type":"arrow","interaction_type":"click","state":"down","time_ms":{},"type":"mouse_click","x":700.0,"y":450.0}})",
                                ms) +
                    "\n";
    }
    for (auto _ : state) {
        auto log = RecordingInteractionsFile::parse_text(text);
        benchmark::DoNotOptimize(log->cursor_moves.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOneHourLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
