// bench/chatterbox_t3: T3 at full size (width 1024, 30 blocks, SwiGLU 4096, 16 heads of 64, 8194
// speech tokens) with random weights, against PyTorch CPU f32 on the same shapes and scipy for the
// resampler (torch_peer.py beside this file), at the same thread count:
//   (a) one token step at batch 2 (guidance) with 300 cached positions, against PyTorch (the better
//       of its runs at the bench's thread count and at one thread) and against
//       the memory-bandwidth floor of the bytes it reads; tokens per second and the real-time factor
//       at 25 tokens per second of speech;
//   (b) 10 s of 44.1 kHz audio resampled to 16 kHz and to 24 kHz, against scipy's resample_poly.
//   build/bench/chatterbox_t3/bench_chatterbox_t3 --threads=8 [--repeats=5] [--no-peer]
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/common/bandwidth.h"
#include "bench/common/bench_support.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/random.h"
#include "platform/tensor/tensor.h"
#include "tarnik/chatterbox/resample.h"
#include "tarnik/chatterbox/t3.h"
#include "tarnik/chatterbox/t3_sampling.h"

namespace {

namespace pt = platform::tensor;
namespace cb = tarnik::chatterbox;
using pt::Tensor;

constexpr int64_t kCached = 300;
int g_threads = 8;
std::unique_ptr<cb::ChatterboxT3> g_model;
std::vector<cb::ChatterboxT3FullKVCache> g_caches;
std::vector<int64_t> g_generated;

void build_model() {
    g_model = std::make_unique<cb::ChatterboxT3>();
    pt::random::Generator gen(7);
    for (auto const& [name, p] : g_model->parameters()) {
        bool const norm = p.ndim() == 1 && name.ends_with("weight");
        pt::copy_into(p, norm ? pt::ones(p.shape()) : gen.uniform(p.shape(), -0.03, 0.03));
    }
    g_caches.assign(size_t(g_model->backbone().num_hidden_layers()), {});
    g_model->backbone().run(gen.normal({2, kCached, 1024}), &g_caches);
    Tensor ids = gen.randint(0, 6561, {kCached});
    for (int32_t v : ids.to_vector<int32_t>()) g_generated.push_back(v);
}

// The network part of a step: the backbone on one position for both rows, the speech head, guidance.
Tensor network_step(Tensor const& x) {
    Tensor h = g_model->backbone().run(x, &g_caches);
    Tensor logits = g_model->speech_logits_last(h);
    Tensor c = pt::slice(logits, 0, 0, 1), u = pt::slice(logits, 0, 1, 2);
    return c + (c - u) * 0.5;
}

void BM_t3_network_step(benchmark::State& state) {
    Tensor x = pt::random::Generator(3).normal({2, 1, 1024});
    for (auto _ : state) benchmark::DoNotOptimize(network_step(x).data<float>());
}

void BM_t3_token_step(benchmark::State& state) {
    Tensor x = pt::random::Generator(4).normal({2, 1, 1024});
    auto sampler = cb::ChatterboxT3Sampling::compiledSampler({0.7f, 0.9f, 0.05f, 1});
    pt::random::Generator gen(5);
    for (auto _ : state) {
        Tensor logits = cb::ChatterboxT3Sampling::applyRepetitionPenalty(network_step(x), g_generated, 1.1f, 1200);
        benchmark::DoNotOptimize(sampler(logits, gen).item<int32_t>());
    }
}

std::vector<double> g_audio;
void BM_resample(benchmark::State& state) {
    int64_t const up = state.range(0), down = state.range(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(cb::resamplePoly1d(g_audio, up, down, cb::KaiserWindow{5.0}, cb::PadMode::edge()).data());
}


// What a step must read: every backbone weight and the speech head (f32), and the cached keys and
// values of both rows.
double step_bytes() {
    double bytes = 0;
    for (auto const& [name, t] : g_model->parameters())
        if (name.starts_with("tfmr.") || name.starts_with("speech_head.")) bytes += double(t.nbytes());
    auto const& l = g_model->llama();
    bytes += double(l.num_hidden_layers) * 2.0 * 2.0 * double(l.num_key_value_heads) * double(kCached) * double(l.head_dim) * 4.0;
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    fendra::bench::BenchArgs args = fendra::bench::parse_bench_args(argc, argv, 8);
    g_threads = args.threads;
    int const repeats = args.repeats;
    platform::runtime::set_row_pool_threads(g_threads);
    pt::init_blas();
    build_model();
    std::vector<float> const audio = pt::random::Generator(9).normal({441000}).to_vector<float>();
    g_audio.assign(audio.begin(), audio.end());

    benchmark::RegisterBenchmark("t3_network_step", BM_t3_network_step)->Unit(benchmark::kMillisecond)->Iterations(repeats * 4);
    benchmark::RegisterBenchmark("t3_token_step", BM_t3_token_step)->Unit(benchmark::kMillisecond)->Iterations(repeats * 4);
    benchmark::RegisterBenchmark("resample_44k_16k", BM_resample)->Args({160, 441})->Unit(benchmark::kMillisecond)->Iterations(repeats);
    benchmark::RegisterBenchmark("resample_44k_24k", BM_resample)->Args({80, 147})->Unit(benchmark::kMillisecond)->Iterations(repeats);
    benchmark::RegisterBenchmark("read_bandwidth", fendra::bench::BM_read_bandwidth)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    int bargc = int(args.rest.size());
    benchmark::Initialize(&bargc, args.rest.data());
    fendra::bench::SecondsCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    auto& s = collector.seconds;
    double const bytes = step_bytes();
    g_caches.clear();
    g_model.reset();
    pt::allocator_clear_cache();

    // PyTorch at the bench's thread count and at one thread, keeping each case's better time: on a
    // loaded machine its thread barriers can cost more than the work of a two-row step.
    std::map<std::string, double> torch;
    if (args.peer) {
        for (int threads : {g_threads, 1}) {
            auto r = fendra::bench::read_peer_lines(fmt::format(
                "OPENBLAS_NUM_THREADS={} OMP_NUM_THREADS={} /usr/bin/python3 {}/bench/chatterbox_t3/torch_peer.py {} {} {} 2>/dev/null",
                threads, threads, FENDRA_SOURCE_DIR, threads, repeats, kCached));
            for (auto const& [k, v] : r)
                if (!torch.contains(k) || v < torch[k]) torch[k] = v;
        }
    }

    double const bandwidth = s["read_bandwidth"] > 0 ? double(int64_t(1) << 30) / s["read_bandwidth"] : 0;
    std::printf("\nthreads %d; ratio = ours / peer (lower is better)\n", g_threads);
    double const net = s["t3_network_step"], token = s["t3_token_step"];
    double const floor = bandwidth > 0 ? bytes / bandwidth : 0;
    std::printf("(a) T3 token step, batch 2, %lld cached: network %.2f ms, with penalty and sampling %.2f ms\n",
                (long long)kCached, net * 1e3, token * 1e3);
    if (torch.contains("t3_step"))
        std::printf("    vs PyTorch f32 step         %8.2f ms   ratio %.2f   (goal < 1)\n", torch["t3_step"] * 1e3,
                    net / torch["t3_step"]);
    std::printf("    floor %.2f ms (%.0f MB at %.1f GB/s): %.2fx (goal <= 3)\n", floor * 1e3, bytes / 1e6, bandwidth / 1e9,
                floor > 0 ? net / floor : 0);
    std::printf("    %.1f tokens/s; real-time factor %.2f at 25 tokens per second of speech\n", 1.0 / token,
                token * 25.0);
    for (auto [name, label] : {std::pair{"resample_44k_16k", "44.1 -> 16 kHz"}, std::pair{"resample_44k_24k", "44.1 -> 24 kHz"}}) {
        std::printf("(b) 10 s %s: ours %.2f ms", label, s[name] * 1e3);
        if (torch.contains(name))
            std::printf("; scipy %.2f ms; ratio %.2f (goal < 1)", torch[name] * 1e3, s[name] / torch[name]);
        std::printf("\n");
    }
    return 0;
}
