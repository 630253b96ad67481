// The second engine's networks on a base-sized random folder (d_model 512, 8 heads, 6 + 6 layers,
// 51865 tokens, max_length 448), F32 and F16 weights: the encoder pass with the cross-attention
// keys and values, one decoder step at offset 100, and loading the F16 file into the f32 engine,
// each against the PyTorch reference network on the same file with the same threads, the encoder
// also against ONNX Runtime's CPU engine on the same graph, and the step against the bytes it
// reads over the measured read bandwidth.
//   build/bench/morvel_whisper/bench_morvel_whisper [--threads=8] [--repeats=5] [--no-peer]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "bench/common/bandwidth.h"
#include "bench/common/bench_support.h"
#include "morvel/whisper/tensor_variant.h"
#include "morvel/whisper/whisper_fixture_test_util.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"

namespace {

namespace pt = platform::tensor;
using morvel::whisper::TensorVariant;

int g_threads = 8;

std::filesystem::path folder(char const* dtype) {
    auto f = morvel::test::whisper_folder(fmt::format("base-{}", dtype),
                                          {"--d-model", "512", "--heads", "8", "--encoder-layers", "6",
                                           "--decoder-layers", "6", "--dtype", dtype});
    if (!f) {
        std::fprintf(stderr, "%s\n", f.error().c_str());
        std::exit(1);
    }
    return *f;
}

TensorVariant& engine(char const* file, pt::Dtype dtype) {
    static std::map<std::string, TensorVariant> engines;
    std::string const key = fmt::format("{}-{}", file, int(dtype));
    if (auto it = engines.find(key); it != engines.end()) return it->second;
    auto data = morvel::whisper::model_data::ModelData::from_path(folder(file).string());
    auto e = TensorVariant::from_model_data(std::move(*data), dtype);
    (void)e->load_weights(folder(file).string());
    return engines.emplace(key, std::move(*e)).first->second;
}

pt::Tensor const& mel() {
    static pt::Tensor const m = pt::multiply(pt::random::normal({1, 80, 3000}), pt::scalar(0.5));
    return m;
}

void BM_encoder(benchmark::State& state, char const* file, pt::Dtype dtype) {
    auto& e = engine(file, dtype);
    for (auto _ : state) {
        pt::Tensor const features = e.encoder.forward(mel());
        e.decoder.prepare_cross_kv(features);
        benchmark::DoNotOptimize(e.decoder.blocks.back().cross_attn->v_cache->raw_data());
    }
}

void BM_step(benchmark::State& state, char const* file, pt::Dtype dtype) {
    auto& e = engine(file, dtype);
    e.decoder.prepare_cross_kv(e.encoder.forward(mel()));
    e.decoder.enable_self_cache(448);
    for (uint64_t o = 0; o < 100; ++o) e.decoder.decode_step_with_caches(220, o);
    for (auto _ : state) benchmark::DoNotOptimize(e.decoder.decode_step_with_caches(220, 100).raw_data());
}

void BM_load(benchmark::State& state) {
    auto data = morvel::whisper::model_data::ModelData::from_path(folder("F16").string());
    auto e = TensorVariant::from_model_data(std::move(*data), pt::Dtype::f32);
    for (auto _ : state) benchmark::DoNotOptimize(e->load_weights(folder("F16").string()).has_value());
}

// Bytes one step reads at the stored width: decoder weights, the embedding as logit table, the
// prepared cross keys and values and 101 cached positions.
double step_bytes(TensorVariant const& e) {
    double bytes = double(e.decoder.token_embedding.nbytes());
    for (auto const& b : e.decoder.blocks) {
        for (auto const* l : {&b.attn.query, &b.attn.key, &b.attn.value, &b.attn.out, &b.cross_attn->query,
                              &b.cross_attn->out, &b.mlp.fc1, &b.mlp.fc2})
            bytes += double(l->weight.nbytes());
        bytes += double(b.cross_attn->k_cache->nbytes() + b.cross_attn->v_cache->nbytes());
        bytes += 2.0 * 101 * 512 * double(e.decoder.token_embedding.itemsize());
    }
    return bytes;
}

double g_bandwidth = 0;

}  // namespace

int main(int argc, char** argv) {
    fendra::bench::BenchArgs args = fendra::bench::parse_bench_args(argc, argv, g_threads);
    g_threads = args.threads;
    int const repeats = args.repeats;
    bool const peer = args.peer;
    std::vector<char*>& rest = args.rest;
    platform::runtime::set_row_pool_threads(g_threads);
    pt::init_blas();
    for (auto [name, file, dtype] : {std::tuple{"encoder_f32", "F32", pt::Dtype::f32},
                                     std::tuple{"encoder_f16", "F16", pt::Dtype::f16}})
        benchmark::RegisterBenchmark(name, BM_encoder, file, dtype)->Unit(benchmark::kMillisecond)->Iterations(repeats);
    for (auto [name, file, dtype] : {std::tuple{"step_f32", "F32", pt::Dtype::f32},
                                     std::tuple{"step_f16", "F16", pt::Dtype::f16}})
        benchmark::RegisterBenchmark(name, BM_step, file, dtype)->Unit(benchmark::kMillisecond)->Iterations(repeats * 8);
    benchmark::RegisterBenchmark("load_f16_into_f32", BM_load)->Unit(benchmark::kMillisecond)->Iterations(repeats);
    benchmark::RegisterBenchmark("read_bandwidth", fendra::bench::BM_read_bandwidth)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    int bargc = int(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    folder("F32");
    folder("F16");
    fendra::bench::SecondsCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    auto& s = collector.seconds;
    g_bandwidth = s["read_bandwidth"] > 0 ? double(int64_t(1) << 30) / s["read_bandwidth"] : 0;
    auto line = [](char const* what, double ours, double theirs) {
        if (ours > 0 && theirs > 0)
            std::printf("%-40s %10.2f ms %10.2f ms   ratio %.2f\n", what, ours * 1e3, theirs * 1e3, ours / theirs);
    };
    std::printf("\n%-40s %13s %13s   (threads %d; ratio = ours / peer)\nread bandwidth %.1f GB/s\n", "case", "ours",
                "peer", g_threads, g_bandwidth / 1e9);
    if (g_bandwidth > 0) {
        line("step f32 vs read floor", s["step_f32"], step_bytes(engine("F32", pt::Dtype::f32)) / g_bandwidth);
        line("step f16 vs read floor", s["step_f16"], step_bytes(engine("F16", pt::Dtype::f16)) / g_bandwidth);
    }
    if (!peer) return 0;
    std::string const onnx = fmt::format("/tmp/bench_morvel_whisper_{}.onnx", getpid());
    std::map<std::string, std::map<std::string, double>> torch;
    for (char const* file : {"F32", "F16"})
        torch[file] = fendra::bench::read_peer_lines(fmt::format("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS={} /usr/bin/python3 "
                                            "{}/bench/morvel_whisper/torch_peer.py {} {} {} {}",
                                            g_threads, FENDRA_SOURCE_DIR, folder(file).string(), g_threads, repeats,
                                            file == std::string("F32") ? onnx : ""));
    char const* home = std::getenv("HOME");
    std::string const modules = std::string(home ? home : "/root") + "/.cache/fendra-testdata/npm/node_modules";
    auto ort = fendra::bench::read_peer_lines(fmt::format("NODE_PATH={} node {}/bench/tensor/ort_peer.js {} {} {}", modules,
                                     FENDRA_SOURCE_DIR, onnx, g_threads, repeats));
    std::filesystem::remove(onnx);
    if (torch["F32"].empty()) std::printf("PyTorch peer did not run (needs /usr/bin/python3 with python3-torch)\n");
    line("encoder + cross K/V f32 vs PyTorch", s["encoder_f32"], torch["F32"]["torch_encoder"]);
    line("encoder + cross K/V f16 vs PyTorch (F16 file)", s["encoder_f16"], torch["F16"]["torch_encoder"]);
    if (ort.empty()) std::printf("ONNX Runtime peer did not run (needs onnxruntime-node in the test-data cache)\n");
    line("encoder + cross K/V f32 vs ONNX Runtime", s["encoder_f32"], ort["ort_encoder"]);
    line("encoder + cross K/V f16 vs ONNX Runtime", s["encoder_f16"], ort["ort_encoder"]);
    line("step @100 f32 vs PyTorch", s["step_f32"], torch["F32"]["torch_step"]);
    line("step @100 f16 vs PyTorch (F16 file, f32)", s["step_f16"], torch["F16"]["torch_step"]);
    line("load F16 file into f32 vs PyTorch", s["load_f16_into_f32"], torch["F16"]["torch_load"]);
    return 0;
}
