// The cost of one bridge call whose reply is a long transcript (about an hour of speech: 900
// segments of 15 words), against the least any JSON bridge must do with the same reply: write it
// once and parse it once with nlohmann. The counter `vs_plain_json` is the ratio of the two.
#include <chrono>

#include <benchmark/benchmark.h>

#include "src/bridge/tarnik_bridge.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/bridge/runners.h"

namespace {

namespace tb = tarnik::bridge;

tb::TarnikWhisperResponse long_transcript(int segments, int words) {
    tb::TarnikWhisperResponse r;
    r.outputPath = "/projects/demo/transcribe_1_0.json";
    for (int s = 0; s < segments; ++s) {
        tb::WhisperSegment seg{.start = s * 4.0, .end = s * 4.0 + 3.9, .text = " and so we went on with the plan"};
        std::vector<tb::WhisperWord> ws;
        for (int w = 0; w < words; ++w) {
            seg.tokens.push_back(50364 + w);
            ws.push_back({.word = " word", .start = s * 4.0 + w * 0.25, .end = s * 4.0 + w * 0.25 + 0.2,
                          .confidence = 0.875});
        }
        seg.words = std::move(ws);
        r.text += seg.text;
        r.segments.push_back(std::move(seg));
    }
    r.segmentCount = segments;
    return r;
}

class FixedRunner final : public tb::WhisperRunner {
public:
    explicit FixedRunner(tb::TarnikWhisperResponse r) : m_response(std::move(r)) {}
    platform::Result<tb::TarnikWhisperResponse> run(tb::TarnikWhisperRequest const&) override { return m_response; }

private:
    tb::TarnikWhisperResponse m_response;
};

double plain_json_seconds(tb::TarnikWhisperResponse const& response) {
    auto start = std::chrono::steady_clock::now();
    std::string text = tb::encode_success_envelope(tb::to_reply_json(response));
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WhisperReplyThroughBridge(benchmark::State& state) {
    auto response = long_transcript(900, 15);
    tb::ScopedRunner<tb::WhisperJob> runner(std::make_shared<FixedRunner>(response));
    fendra::tarnik_bridge::WhisperRequest request{.input = "/a.wav", .model = "/m"};
    double bridge_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto r = fendra::tarnik_bridge::run_whisper(request);
        bridge_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        plain_seconds += plain_json_seconds(response);
        state.ResumeTiming();
    }
    state.counters["vs_plain_json"] = bridge_seconds / plain_seconds;
    state.counters["reply_MB"] =
        tb::encode_success_envelope(tb::to_reply_json(response)).size() / 1e6;
}
BENCHMARK(BM_WhisperReplyThroughBridge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
