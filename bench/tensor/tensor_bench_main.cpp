// Transformer passes and products of platform/tensor against PyTorch CPU and OpenBLAS, in one run.
//
//   build/bench/tensor/bench_tensor [--threads=8] [--repeats=5] [--no-peer] [benchmark flags]
//
// Our side runs under Google Benchmark; then the PyTorch peer script runs with the same thread
// count and the table of ratios (ours / peer, lower is better) is printed.
#include <cblas.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/common/bandwidth.h"
#include "bench/common/bench_support.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/quantized.h"
#include "platform/tensor/random.h"
#include "platform/tensor/tensor.h"

namespace pt = platform::tensor;
using pt::Tensor;

namespace {

constexpr int64_t D = 512, HEADS = 8, LAYERS = 6, MLP = 2048, VOCAB = 51865, CTX = 1500, MAX_TOKENS = 448;
int g_threads = 8;

Tensor rand(pt::Shape const& shape) { return pt::random::normal(shape, 0.0, 0.02); }

struct Block {
    Tensor q, qb, k, v, vb, o, ob, ln1w, ln1b, ln2w, ln2b, fc1, fc1b, fc2, fc2b;
    Tensor cq, cqb, ck, cv, co, cob, ln3w, ln3b;
};

Block make_block(bool cross) {
    Block b{rand({D, D}), rand({D}), rand({D, D}), rand({D, D}), rand({D}), rand({D, D}), rand({D}),
            pt::ones({D}), pt::zeros({D}), pt::ones({D}), pt::zeros({D}), rand({MLP, D}), rand({MLP}),
            rand({D, MLP}), rand({D}), {}, {}, {}, {}, {}, {}, {}, {}};
    if (cross) {
        b.cq = rand({D, D});
        b.cqb = rand({D});
        b.ck = rand({D, D});
        b.cv = rand({D, D});
        b.co = rand({D, D});
        b.cob = rand({D});
        b.ln3w = pt::ones({D});
        b.ln3b = pt::zeros({D});
    }
    return b;
}

// [B, L, D] -> [B, H, L, D/H] view.
Tensor heads(Tensor const& x) {
    return pt::transpose(pt::reshape(x, {x.shape(0), x.shape(1), HEADS, D / HEADS}), {0, 2, 1, 3});
}
Tensor merge(Tensor const& x) {
    return pt::reshape(pt::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), D});
}
double scale() { return 1.0 / std::sqrt(double(D / HEADS)); }

struct Weights {
    Tensor c1, c1b, c2, c2b, pos, lnw, lnb, embed, dpos, dlnw, dlnb;
    std::vector<Block> enc, dec;
};

Weights& weights() {
    static Weights* w = [] {
        pt::random::seed(0);
        auto* x = new Weights;
        x->c1 = rand({D, 3, 80});
        x->c1b = rand({D});
        x->c2 = rand({D, 3, D});
        x->c2b = rand({D});
        x->pos = rand({CTX, D});
        x->lnw = pt::ones({D});
        x->lnb = pt::zeros({D});
        x->embed = rand({VOCAB, D});
        x->dpos = rand({MAX_TOKENS, D});
        x->dlnw = pt::ones({D});
        x->dlnb = pt::zeros({D});
        for (int i = 0; i < LAYERS; ++i) x->enc.push_back(make_block(false));
        for (int i = 0; i < LAYERS; ++i) x->dec.push_back(make_block(true));
        return x;
    }();
    return *w;
}

Tensor encoder(Weights const& w, Tensor const& mel) {
    Tensor x = pt::gelu(pt::conv1d(mel, w.c1, 1, 1) + w.c1b);
    x = pt::gelu(pt::conv1d(x, w.c2, 2, 1) + w.c2b);
    x = x + w.pos;
    for (auto const& b : w.enc) {
        Tensor h = pt::layer_norm(x, b.ln1w, b.ln1b, 1e-5);
        Tensor a = pt::scaled_dot_product_attention(heads(pt::linear(h, b.q, b.qb)), heads(pt::linear(h, b.k)),
                                                    heads(pt::linear(h, b.v, b.vb)), scale());
        x = x + pt::linear(merge(a), b.o, b.ob);
        h = pt::layer_norm(x, b.ln2w, b.ln2b, 1e-5);
        x = x + pt::linear(pt::gelu(pt::linear(h, b.fc1, b.fc1b)), b.fc2, b.fc2b);
    }
    return pt::layer_norm(x, w.lnw, w.lnb, 1e-5);
}

// Per-run decoder state: self-attention caches written in place, cross K/V computed once.
struct DecoderCache {
    std::vector<Tensor> k, v, ck, cv;
};

DecoderCache make_cache(Tensor const& enc) {
    DecoderCache c;
    for (auto const& b : weights().dec) {
        c.k.push_back(rand({1, HEADS, MAX_TOKENS, D / HEADS}));
        c.v.push_back(rand({1, HEADS, MAX_TOKENS, D / HEADS}));
        c.ck.push_back(heads(pt::linear(enc, b.ck)));
        c.cv.push_back(heads(pt::linear(enc, b.cv)));
    }
    return c;
}

Tensor decoder_step(Weights const& w, Tensor const& tok, DecoderCache& cache, int64_t pos) {
    Tensor x = pt::embedding(w.embed, tok) + pt::slice(w.dpos, 0, pos, pos + 1);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        Block const& b = w.dec[i];
        Tensor h = pt::layer_norm(x, b.ln1w, b.ln1b, 1e-5);
        pt::slice_update_(cache.k[i], heads(pt::linear(h, b.k)), {0, 0, pos});
        pt::slice_update_(cache.v[i], heads(pt::linear(h, b.v, b.vb)), {0, 0, pos});
        Tensor a = pt::scaled_dot_product_attention(heads(pt::linear(h, b.q, b.qb)), pt::slice(cache.k[i], 2, 0, pos + 1),
                                                    pt::slice(cache.v[i], 2, 0, pos + 1), scale());
        x = x + pt::linear(merge(a), b.o, b.ob);
        h = pt::layer_norm(x, b.ln3w, b.ln3b, 1e-5);
        a = pt::scaled_dot_product_attention(heads(pt::linear(h, b.cq, b.cqb)), cache.ck[i], cache.cv[i], scale());
        x = x + pt::linear(merge(a), b.co, b.cob);
        h = pt::layer_norm(x, b.ln2w, b.ln2b, 1e-5);
        x = x + pt::linear(pt::gelu(pt::linear(h, b.fc1, b.fc1b)), b.fc2, b.fc2b);
    }
    x = pt::layer_norm(x, w.dlnw, w.dlnb, 1e-5);
    return pt::matmul(x, pt::transpose(w.embed));
}

void BM_encoder(benchmark::State& state) {
    Tensor mel = pt::random::normal({1, 3000, 80});
    for (auto _ : state) benchmark::DoNotOptimize(encoder(weights(), mel).raw_data());
}

void BM_decoder_step(benchmark::State& state) {
    Tensor enc = pt::random::normal({1, CTX, D});
    DecoderCache cache = make_cache(enc);
    Tensor tok = pt::from_vector<int32_t>({50257}, {1, 1});
    for (auto _ : state) benchmark::DoNotOptimize(decoder_step(weights(), tok, cache, 100).raw_data());
}

// Every floating weight of the model in f16 (norm weights included), as the f16 engine holds them.
Tensor half(Tensor const& t) { return t.valid() ? pt::astype(t, pt::Dtype::f16) : t; }
Weights& weights_f16() {
    static Weights* w = [] {
        Weights const& f = weights();
        auto* x = new Weights;
        for (auto [dst, src] : {std::pair{&x->c1, &f.c1}, {&x->c1b, &f.c1b}, {&x->c2, &f.c2}, {&x->c2b, &f.c2b},
                                {&x->pos, &f.pos}, {&x->lnw, &f.lnw}, {&x->lnb, &f.lnb}, {&x->embed, &f.embed},
                                {&x->dpos, &f.dpos}, {&x->dlnw, &f.dlnw}, {&x->dlnb, &f.dlnb}})
            *dst = half(*src);
        for (auto const* list : {&f.enc, &f.dec}) {
            for (Block const& b : *list) {
                Block h;
                Tensor const* from[] = {&b.q, &b.qb, &b.k, &b.v, &b.vb, &b.o, &b.ob, &b.ln1w, &b.ln1b, &b.ln2w,
                                        &b.ln2b, &b.fc1, &b.fc1b, &b.fc2, &b.fc2b, &b.cq, &b.cqb, &b.ck, &b.cv,
                                        &b.co, &b.cob, &b.ln3w, &b.ln3b};
                Tensor* to[] = {&h.q, &h.qb, &h.k, &h.v, &h.vb, &h.o, &h.ob, &h.ln1w, &h.ln1b, &h.ln2w,
                                &h.ln2b, &h.fc1, &h.fc1b, &h.fc2, &h.fc2b, &h.cq, &h.cqb, &h.ck, &h.cv,
                                &h.co, &h.cob, &h.ln3w, &h.ln3b};
                for (size_t i = 0; i < std::size(from); ++i) *to[i] = half(*from[i]);
                (list == &f.enc ? x->enc : x->dec).push_back(h);
            }
        }
        return x;
    }();
    return *w;
}

void BM_encoder_f16(benchmark::State& state) {
    Tensor mel = pt::random::normal({1, 3000, 80});
    for (auto _ : state) benchmark::DoNotOptimize(encoder(weights_f16(), mel).raw_data());
}

// The f16 decoder step keeps its caches in f32 (the engines may) and reads every weight as f16.
void BM_decoder_step_f16(benchmark::State& state) {
    Tensor enc = pt::random::normal({1, CTX, D});
    DecoderCache cache = make_cache(enc);
    Tensor tok = pt::from_vector<int32_t>({50257}, {1, 1});
    for (auto _ : state) benchmark::DoNotOptimize(decoder_step(weights_f16(), tok, cache, 100).raw_data());
}

// Bytes every weight of one decoder step reads once: the memory-bandwidth floor of the step.
double decoder_step_bytes(Weights const& w) {
    double bytes = double(w.embed.nbytes());
    for (Block const& b : w.dec)
        for (Tensor const* t : {&b.q, &b.k, &b.v, &b.o, &b.cq, &b.co, &b.fc1, &b.fc2}) bytes += double(t->nbytes());
    // The cross-attention keys and values and 101 cached self-attention rows, f32.
    bytes += double(LAYERS) * (2.0 * CTX * D + 2.0 * 101 * D) * 4.0;
    return bytes;
}

double g_bandwidth = 0;  // bytes per second

struct QuantCase {
    Tensor w, x;
    pt::QuantizedWeight q;
    Tensor deq;
};

QuantCase& quant_case(int64_t m) {
    static std::map<int64_t, QuantCase> cases;
    auto it = cases.find(m);
    if (it != cases.end()) return it->second;
    QuantCase c;
    c.w = rand({4096, 4096});
    c.x = pt::random::normal({m, 4096});
    c.q = pt::quantize(c.w, 64, 4);
    c.deq = pt::dequantize(c.q);
    return cases.emplace(m, std::move(c)).first->second;
}

void BM_quantized_matmul(benchmark::State& state) {
    QuantCase& c = quant_case(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(pt::quantized_matmul(c.x, c.q).raw_data());
}

void BM_dequantised_f32_matmul(benchmark::State& state) {
    QuantCase& c = quant_case(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(pt::matmul(c.x, pt::transpose(c.deq)).raw_data());
}

// Our matmul against one direct OpenBLAS call with its own threads on the same shapes.
void BM_matmul_ours(benchmark::State& state) {
    int64_t m = state.range(0), k = state.range(1), n = state.range(2);
    auto dtype = pt::Dtype(state.range(3));
    Tensor a = rand({m, k}), w = pt::astype(rand({n, k}), dtype);
    for (auto _ : state) benchmark::DoNotOptimize(pt::linear(a, w).raw_data());
}

void BM_matmul_openblas(benchmark::State& state) {
    int64_t m = state.range(0), k = state.range(1), n = state.range(2);
    Tensor a = rand({m, k}), w = rand({n, k});
    Tensor c = pt::empty({m, n});
    openblas_set_num_threads(g_threads);
    for (auto _ : state) {
        if (m == 1)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(n), int(k), 1.0f, w.data<float>(), int(k), a.data<float>(), 1,
                        0.0f, c.data<float>(), 1);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, a.data<float>(), int(k),
                        w.data<float>(), int(k), 0.0f, c.data<float>(), int(n));
        benchmark::DoNotOptimize(c.raw_data());
    }
    openblas_set_num_threads(1);
}

struct HalfCase {
    std::string name;
    int64_t m, k, n;
    pt::Dtype dtype;
};
// Head-shaped products in the stored dtypes of the half-precision models, and the M = 2 pairs.
std::vector<HalfCase> const& half_cases() {
    static std::vector<HalfCase> cases = {
        {"ours_bf16_1x1152x262144", 1, 1152, 262144, pt::Dtype::bf16},
        {"ours_bf16_2x1152x262144", 2, 1152, 262144, pt::Dtype::bf16},
        {"ours_f16_1x512x51865", 1, 512, VOCAB, pt::Dtype::f16},
        {"ours_f16_2x512x51865", 2, 512, VOCAB, pt::Dtype::f16},
        {"ours_f32_2x512x51865", 2, 512, VOCAB, pt::Dtype::f32},
        {"ours_f16_1500x512x2048", 1500, 512, 2048, pt::Dtype::f16},
    };
    return cases;
}

// The encoders' 1-D convolutions, each beside the product of its im2col shape (the matmul an
// im2col-then-product convolution runs; per group, batched, when grouped), which bounds what
// packing the windows can reach. Depthwise ones are compared with reading x and writing out once.
struct ConvCase {
    std::string name;
    int64_t t, cin, cout, k;
    int stride, padding, groups;
};
std::vector<ConvCase> const& conv_cases() {
    static std::vector<ConvCase> cases = {
        {"whisper_conv1_3000x80_k3", 3000, 80, 512, 3, 1, 1, 1},
        {"whisper_conv2_3000x512_k3s2", 3000, 512, 512, 3, 2, 1, 1},
        {"wav2vec2_feat0_160000x1_k10s5", 160000, 1, 512, 10, 5, 0, 1},
        {"wav2vec2_feat1_32000x512_k3s2", 32000, 512, 512, 3, 2, 0, 1},
        {"wav2vec2_pos_500x768_k128g16", 500, 768, 768, 128, 1, 64, 16},
        {"f5_pos_1000x1024_k31g16", 1000, 1024, 1024, 31, 1, 15, 16},
        {"parakeet_dw_750x1024_k9", 750, 1024, 1024, 9, 1, 4, 1024},
        {"convnext_dw_1000x512_k7", 1000, 512, 512, 7, 1, 3, 512},
    };
    return cases;
}
int64_t conv_out_frames(ConvCase const& c) { return (c.t + 2 * c.padding - (c.k - 1) - 1) / c.stride + 1; }

void BM_conv1d(benchmark::State& state) {
    ConvCase const& c = conv_cases()[size_t(state.range(0))];
    Tensor x = pt::random::normal({1, c.t, c.cin}), w = rand({c.cout, c.k, c.cin / c.groups});
    for (auto _ : state) benchmark::DoNotOptimize(pt::conv1d(x, w, c.stride, c.padding, 1, c.groups).raw_data());
}

void BM_conv1d_product(benchmark::State& state) {
    ConvCase const& c = conv_cases()[size_t(state.range(0))];
    int64_t g = c.groups, width = c.k * c.cin / g;
    Tensor a = rand({g, conv_out_frames(c), width}), w = rand({g, c.cout / g, width});
    for (auto _ : state) benchmark::DoNotOptimize(pt::matmul(a, pt::transpose(w, {0, 2, 1})).raw_data());
}

// Debian's PyTorch calls OpenBLAS, whose own threads fight PyTorch's OpenMP pool; the peer is run
// with OpenBLAS at one thread and at `threads`, and keeps its better time per case.
// ONNX Runtime's CPU engine (the npm onnxruntime-node of the test-data cache) on the encoder graph
// that the PyTorch peer exported; empty when either is missing.
std::map<std::string, double> run_onnx_peer(std::string const& graph, int threads, int repeats) {
    std::map<std::string, double> out;
    char const* home = std::getenv("HOME");
    std::string modules = std::string(home ? home : "/root") + "/.cache/fendra-testdata/npm/node_modules";
    if (!std::filesystem::exists(modules + "/onnxruntime-node") || !std::filesystem::exists(graph)) return out;
    std::string cmd = fmt::format("NODE_PATH={} node {}/bench/tensor/ort_peer.js {} {} {}", modules, FENDRA_SOURCE_DIR,
                                  graph, threads, repeats);
    return fendra::bench::read_peer_lines(cmd);
}

std::map<std::string, double> run_peer(int threads, int repeats, std::string const& onnx_path) {
    std::map<std::string, double> best;
    for (int blas_threads : {1, threads}) {
        std::string cmd =
            fmt::format("OPENBLAS_NUM_THREADS={} OMP_NUM_THREADS={} /usr/bin/python3 {}/bench/tensor/torch_peer.py {} {} {}",
                        blas_threads, threads, FENDRA_SOURCE_DIR, threads, repeats,
                        blas_threads == 1 ? onnx_path : std::string());
        for (auto const& [name, secs] : fendra::bench::read_peer_lines(cmd))
            if (!best.contains(name) || secs < best[name]) best[name] = secs;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    fendra::bench::BenchArgs args = fendra::bench::parse_bench_args(argc, argv, g_threads);
    g_threads = args.threads;
    int const repeats = args.repeats;
    bool const peer = args.peer;
    std::vector<char*>& rest = args.rest;
    platform::runtime::set_row_pool_threads(g_threads);
    pt::init_blas();
    benchmark::RegisterBenchmark("encoder", BM_encoder)->Unit(benchmark::kMillisecond)->Iterations(repeats);
    benchmark::RegisterBenchmark("decoder_step", BM_decoder_step)->Unit(benchmark::kMillisecond)->Iterations(repeats * 4);
    for (int64_t m : {1, 32}) {
        benchmark::RegisterBenchmark(fmt::format("quantized_4bit_{}x4096x4096", m).c_str(), BM_quantized_matmul)
            ->Arg(m)->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(fmt::format("matmul_f32_{}x4096x4096", m).c_str(), BM_dequantised_f32_matmul)
            ->Arg(m)->Unit(benchmark::kMillisecond)->MinTime(0.3);
    }
    for (auto [m, k, n] : {std::tuple<int64_t, int64_t, int64_t>{1500, 512, 2048}, {1500, 2048, 512}, {1500, 512, 512},
                           {1, 512, VOCAB}}) {
        benchmark::RegisterBenchmark(fmt::format("ours_{}x{}x{}", m, k, n).c_str(), BM_matmul_ours)
            ->Args({m, k, n, int64_t(pt::Dtype::f32)})->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(fmt::format("openblas_{}x{}x{}", m, k, n).c_str(), BM_matmul_openblas)
            ->Args({m, k, n})->Unit(benchmark::kMillisecond)->MinTime(0.3);
    }
    benchmark::RegisterBenchmark("encoder_f16", BM_encoder_f16)->Unit(benchmark::kMillisecond)->Iterations(repeats);
    benchmark::RegisterBenchmark("decoder_step_f16", BM_decoder_step_f16)->Unit(benchmark::kMillisecond)
        ->Iterations(repeats * 4);
    benchmark::RegisterBenchmark("read_bandwidth", fendra::bench::BM_read_bandwidth)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    for (auto [name, m, k, n, d] : half_cases())
        benchmark::RegisterBenchmark(name.c_str(), BM_matmul_ours)
            ->Args({m, k, n, int64_t(d)})->Unit(benchmark::kMillisecond)->MinTime(0.3);
    for (size_t i = 0; i < conv_cases().size(); ++i) {
        ConvCase const& c = conv_cases()[i];
        benchmark::RegisterBenchmark(("conv_" + c.name).c_str(), BM_conv1d)->Arg(int64_t(i))
            ->Unit(benchmark::kMillisecond)->MinTime(0.3);
        if (c.groups == 1 || c.groups < c.cin)
            benchmark::RegisterBenchmark(("convproduct_" + c.name).c_str(), BM_conv1d_product)->Arg(int64_t(i))
                ->Unit(benchmark::kMillisecond)->MinTime(0.3);
    }
    int bargc = int(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    weights();
    fendra::bench::SecondsCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    auto& s = collector.seconds;
    auto ratio_line = [](char const* what, double ours, double theirs) {
        if (ours > 0 && theirs > 0)
            std::printf("%-34s %10.2f ms %10.2f ms   ratio %.2f\n", what, ours * 1e3, theirs * 1e3, ours / theirs);
    };
    std::printf("\n%-34s %13s %13s   (threads %d; ratio = ours / peer, lower is better)\n", "case", "ours", "peer",
                g_threads);
    for (auto [m, k, n] : {std::tuple<int64_t, int64_t, int64_t>{1500, 512, 2048}, {1500, 2048, 512}, {1500, 512, 512},
                           {1, 512, VOCAB}}) {
        std::string key = fmt::format("{}x{}x{}", m, k, n);
        ratio_line(("matmul vs OpenBLAS " + key).c_str(), s["ours_" + key], s["openblas_" + key]);
    }
    for (int64_t m : {1, 32}) {
        std::string key = fmt::format("{}x4096x4096", m);
        ratio_line(("4-bit vs f32 matmul " + key).c_str(), s["quantized_4bit_" + key], s["matmul_f32_" + key]);
    }
    // read_bandwidth reads 1 GiB per iteration.
    // Looked up without inserting: a run filtered to other cases skips the passes below.
    bool const measured = s.contains("read_bandwidth") && s.at("read_bandwidth") > 0;
    g_bandwidth = measured ? double(int64_t(1) << 30) / s.at("read_bandwidth") : 0;
    if (measured) {
        // The spread of single passes after the benchmarks: on a shared machine one pass can lose
        // its threads to other work, so the floors use the best pass seen.
        std::vector<double> passes;
        for (int i = 0; i < 8; ++i) passes.push_back(fendra::bench::read_bandwidth(1));
        std::sort(passes.begin(), passes.end());
        g_bandwidth = std::max(g_bandwidth, passes.back());
        std::printf("memory bandwidth (row pool, %d threads): %.1f GB/s best; 8 passes %.1f / %.1f / %.1f GB/s "
                    "(worst / median / best)\n",
                    g_threads, g_bandwidth / 1e9, passes.front() / 1e9, passes[4] / 1e9, passes.back() / 1e9);
    }
    auto floor_of = [](double bytes) { return g_bandwidth > 0 ? bytes / g_bandwidth : 0.0; };
    ratio_line("bf16 1x1152x262144 vs read floor", s["ours_bf16_1x1152x262144"], floor_of(1152.0 * 262144 * 2));
    ratio_line("f16 1x512x51865 vs read floor", s["ours_f16_1x512x51865"], floor_of(512.0 * VOCAB * 2));
    ratio_line("bf16 M=2 vs M=1 (1152x262144)", s["ours_bf16_2x1152x262144"], s["ours_bf16_1x1152x262144"]);
    ratio_line("f16 M=2 vs M=1 (512x51865)", s["ours_f16_2x512x51865"], s["ours_f16_1x512x51865"]);
    ratio_line("f32 M=2 vs M=1 (512x51865)", s["ours_f32_2x512x51865"], s["ours_1x512x51865"]);
    ratio_line("f16 weights vs f32 1500x512x2048", s["ours_f16_1500x512x2048"], s["ours_1500x512x2048"]);
    for (ConvCase const& c : conv_cases()) {
        if (c.groups == 1 || c.groups < c.cin) {
            ratio_line(("conv " + c.name + " vs its product").c_str(), s["conv_" + c.name], s["convproduct_" + c.name]);
        } else {
            double bytes = 4.0 * (double(c.t) * c.cin + double(conv_out_frames(c)) * c.cout);
            ratio_line(("conv " + c.name + " vs read+write floor").c_str(), s["conv_" + c.name], floor_of(bytes));
        }
    }
    ratio_line("f16 decoder step vs read floor", s["decoder_step_f16"], floor_of(decoder_step_bytes(weights_f16())));
    ratio_line("f16 decoder step vs f32 step", s["decoder_step_f16"], s["decoder_step"]);
    if (peer) {
        std::string onnx_path = fmt::format("/tmp/bench_tensor_encoder_{}.onnx", getpid());
        auto torch = run_peer(g_threads, repeats, onnx_path);
        auto ort = run_onnx_peer(onnx_path, g_threads, repeats);
        std::filesystem::remove(onnx_path);
        if (ort.empty()) std::printf("ONNX Runtime peer did not run (needs onnxruntime-node in ~/.cache/fendra-testdata)\n");
        ratio_line("encoder vs ONNX Runtime (f32 graph)", s["encoder"], ort["ort_encoder"]);
        ratio_line("f16-weight encoder vs ONNX Runtime", s["encoder_f16"], ort["ort_encoder"]);
        if (torch.empty()) std::printf("PyTorch peer did not run (needs /usr/bin/python3 with python3-torch)\n");
        ratio_line("encoder vs PyTorch", s["encoder"], torch["encoder"]);
        ratio_line("decoder step vs PyTorch", s["decoder_step"], torch["decoder_step"]);
        ratio_line("f16 decoder step vs PyTorch f32", s["decoder_step_f16"], torch["decoder_step"]);
        for (char const* c : {"bf16_1x1152x262144", "f16_1x512x51865"}) {
            if (torch.contains(std::string("linear_") + c))
                ratio_line((std::string(c) + " vs PyTorch same dtype").c_str(), s[std::string("ours_") + c],
                           torch[std::string("linear_") + c]);
            else
                std::printf("%-34s PyTorch has no CPU product for this dtype\n", c);
        }
        for (int64_t m : {1, 32}) {
            std::string key = fmt::format("matmul_f32_{}x4096x4096", m);
            ratio_line(("f32 matmul vs PyTorch " + key.substr(11)).c_str(), s[key], torch[key]);
            ratio_line(("4-bit matmul vs PyTorch f32 " + key.substr(11)).c_str(),
                       s[fmt::format("quantized_4bit_{}x4096x4096", m)], torch[key]);
        }
    }
    benchmark::Shutdown();
    return 0;
}
