// bench/parakeet: the Parakeet TDT encoder at the published checkpoint's size (128 mels, 8x
// subsampling with 256 channels, width 1024, 24 layers, 8 heads, feed-forward x4, kernel 9) with
// random weights, on the features of 60 s of audio (6001 frames, 751 encoder steps), against the
// same network in plain PyTorch CPU f32 (torch_peer.py) at the same thread count; its GFLOP/s
// beside OpenBLAS's sgemm rate on the block's shapes. Also the greedy transducer over those steps.
//   build/bench/parakeet/bench_parakeet --threads=8 [--repeats=3] [--no-peer]
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/bench_support.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/random.h"
#include "platform/tensor/tensor.h"
#include "tarnik/parakeet/model.h"

namespace {

namespace pt = platform::tensor;
namespace tp = tarnik::parakeet;
using pt::Tensor;

constexpr int64_t FRAMES = 6001, MELS = 128, D = 1024, LAYERS = 24, CH = 256, K = 9;
int g_threads = 8;
std::shared_ptr<tp::ParakeetNetwork const> g_net;
double g_tokens = 0;

void make_network() {
    nlohmann::json vocabulary = nlohmann::json::array();
    for (int i = 0; i < 8192; ++i) vocabulary.push_back(fmt::format("p{}", i));
    auto config = tp::parseConfig({{"joint", {{"vocabulary", vocabulary}}}}, "bench");
    if (!config) {
        std::fprintf(stderr, "bench_parakeet: %s\n", config.error().c_str());
        std::exit(1);
    }
    std::map<std::string, Tensor> w;
    for (auto const& spec : tp::tensorLayout(*config)) {
        int64_t fan_in = 1;
        for (size_t i = 1; i < spec.shape.size(); ++i) fan_in *= spec.shape[i];
        bool vector = spec.shape.size() == 1;
        Tensor t = pt::random::normal(spec.shape, 0.0, vector ? 0.02 : 1.0 / std::sqrt(double(fan_in)));
        if (spec.name.ends_with("running_var") || (vector && spec.name.ends_with(".weight"))) t = pt::ones(spec.shape);
        w[spec.name] = t;
    }
    // Speech-like decoding: mostly blanks that skip two frames, a token every few steps (random
    // weights alone would emit at every step until the frame's symbol limit).
    std::vector<float> bias = w["joint.joint_net.2.bias"].to_vector<float>();
    bias[8192] += 0.5f;
    bias[8193 + 2] += 1.0f;
    w["joint.joint_net.2.bias"] = pt::from_vector(bias, {int64_t(bias.size())});
    auto net = tp::ParakeetNetwork::fromTensors(*config, std::move(w), "bench");
    if (!net) {
        std::fprintf(stderr, "bench_parakeet: %s\n", net.error().c_str());
        std::exit(1);
    }
    g_net = *net;
}

Tensor const& features() {
    static Tensor const f = pt::random::normal({FRAMES, MELS});
    return f;
}

void BM_encoder(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_net->encode(features()).raw_data());
}

void BM_decode(benchmark::State& state) {
    static Tensor const encoded = g_net->encode(features());
    size_t tokens = 0;
    for (auto _ : state) tokens = g_net->decode(encoded, 8192).size();
    g_tokens = double(tokens);
}

void BM_sgemm(benchmark::State& state) {
    int64_t m = state.range(0), k = state.range(1), n = state.range(2);
    Tensor a = pt::random::normal({m, k}), b = pt::random::normal({n, k}), c = pt::zeros({m, n});
    openblas_set_num_threads(g_threads);
    for (auto _ : state)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, a.data<float>(), int(k),
                    b.data<float>(), int(k), 0.0f, c.data<float>(), int(n));
    openblas_set_num_threads(1);
}

constexpr int64_t T = (((FRAMES - 1) / 2 + 1 - 1) / 2 + 1 - 1) / 2 + 1;  // 751
constexpr std::tuple<int64_t, int64_t, int64_t> kSgemmShapes[] = {{T, D, D}, {T, D, 4 * D}, {T, 4 * D, D}};

double encoder_flops() {
    double t1 = (FRAMES - 1) / 2 + 1, t2 = (t1 - 1) / 2 + 1, t3 = T;
    double f = 2.0 * t1 * 64 * CH * 9 + 2.0 * t2 * 32 * CH * (9 + CH) + 2.0 * t3 * 16 * CH * (9 + CH) +
               2.0 * t3 * 16 * CH * D;
    double layer = 2 * 2 * (2.0 * T * D * 4 * D)                       // two feed-forwards
                   + 4 * 2.0 * T * D * D + 2.0 * (2 * T - 1) * D * D   // q, k, v, out, positions
                   + 2.0 * T * T * D + 2.0 * T * (2 * T - 1) * D + 2.0 * T * T * D  // scores and values
                   + 2.0 * T * D * 2 * D + 2.0 * T * D * K + 2.0 * T * D * D;       // convolution module
    return f + LAYERS * layer;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = fendra::bench::parse_bench_args(argc, argv, 8, 3);
    g_threads = args.threads;
    int const repeats = args.repeats;
    platform::runtime::set_row_pool_threads(g_threads);
    pt::init_blas();
    make_network();
    benchmark::RegisterBenchmark("encoder", BM_encoder)->Unit(benchmark::kMillisecond)->Iterations(repeats);
    benchmark::RegisterBenchmark("decode", BM_decode)->Unit(benchmark::kMillisecond)->Iterations(repeats);
    for (auto [m, k, n] : kSgemmShapes)
        benchmark::RegisterBenchmark(fmt::format("sgemm_{}x{}x{}", m, k, n).c_str(), BM_sgemm)
            ->Args({m, k, n})->Unit(benchmark::kMillisecond)->MinTime(0.3);
    int bargc = int(args.rest.size());
    benchmark::Initialize(&bargc, args.rest.data());
    fendra::bench::SecondsCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    auto& s = collector.seconds;

    std::map<std::string, double> torch;
    if (args.peer)
        torch = fendra::bench::read_peer_lines(fmt::format("OMP_NUM_THREADS={} /usr/bin/python3 {}/bench/parakeet/torch_peer.py {} {} 2>/dev/null",
                                       g_threads, FENDRA_SOURCE_DIR, g_threads, repeats));
    std::printf("\nthreads %d; ratio = ours / peer (lower is better)\n", g_threads);
    double enc = s["encoder"];
    std::printf("encoder, 60 s (%lld steps): ours %8.1f ms  (%.0f GFLOP/s)\n", (long long)T, enc * 1e3,
                encoder_flops() / enc / 1e9);
    for (auto [m, k, n] : kSgemmShapes) {
        std::string name = fmt::format("sgemm_{}x{}x{}", m, k, n);
        if (s[name] > 0)
            std::printf("    OpenBLAS sgemm %-16s %8.0f GFLOP/s\n", name.substr(6).c_str(),
                        2.0 * double(m * k * n) / s[name] / 1e9);
    }
    if (torch.contains("encoder"))
        std::printf("    vs PyTorch f32                %8.1f ms   ratio %.2f   (goal <= 1)\n", torch["encoder"] * 1e3,
                    enc / torch["encoder"]);
    std::printf("greedy transducer over the steps: ours %8.1f ms (%.0f tokens)\n", s["decode"] * 1e3, g_tokens);
    return 0;
}
