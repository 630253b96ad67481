// Transformer passes and products of platform/tensor against PyTorch CPU and OpenBLAS, in one run.
//
//   build/bench/tensor/bench_tensor [--threads=8] [--repeats=5] [--no-peer] [benchmark flags]
//
// Our side runs under Google Benchmark; then the PyTorch peer script runs with the same thread
// count and the table of ratios (ours / peer, lower is better) is printed.
#include <cblas.h>

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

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

Tensor encoder(Tensor const& mel) {
    Weights& w = weights();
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

Tensor decoder_step(Tensor const& tok, DecoderCache& cache, int64_t pos) {
    Weights& w = weights();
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
    for (auto _ : state) benchmark::DoNotOptimize(encoder(mel).raw_data());
}

void BM_decoder_step(benchmark::State& state) {
    Tensor enc = pt::random::normal({1, CTX, D});
    DecoderCache cache = make_cache(enc);
    Tensor tok = pt::from_vector<int32_t>({50257}, {1, 1});
    for (auto _ : state) benchmark::DoNotOptimize(decoder_step(tok, cache, 100).raw_data());
}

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
    Tensor a = rand({m, k}), w = rand({n, k});
    for (auto _ : state) benchmark::DoNotOptimize(pt::matmul(a, pt::transpose(w)).raw_data());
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

class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / 1e3;  // reported in ms
        ConsoleReporter::ReportRuns(runs);
    }
};

// Debian's PyTorch calls OpenBLAS, whose own threads fight PyTorch's OpenMP pool; the peer is run
// with OpenBLAS at one thread and at `threads`, and keeps its better time per case.
std::map<std::string, double> run_peer(int threads, int repeats) {
    std::map<std::string, double> best;
    for (int blas_threads : {1, threads}) {
        std::string cmd =
            fmt::format("OPENBLAS_NUM_THREADS={} OMP_NUM_THREADS={} /usr/bin/python3 {}/bench/tensor/torch_peer.py {} {}",
                        blas_threads, threads, FENDRA_SOURCE_DIR, threads, repeats);
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) continue;
        char name[128];
        double secs;
        while (std::fscanf(p, "%127s %lf", name, &secs) == 2)
            if (!best.contains(name) || secs < best[name]) best[name] = secs;
        pclose(p);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 5;
    bool peer = true;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--threads=")) g_threads = std::stoi(a.substr(10));
        else if (a.starts_with("--repeats=")) repeats = std::stoi(a.substr(10));
        else if (a == "--no-peer") peer = false;
        else rest.push_back(argv[i]);
    }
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
            ->Args({m, k, n})->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(fmt::format("openblas_{}x{}x{}", m, k, n).c_str(), BM_matmul_openblas)
            ->Args({m, k, n})->Unit(benchmark::kMillisecond)->MinTime(0.3);
    }
    int bargc = int(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    weights();
    Collector collector;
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
    if (peer) {
        auto torch = run_peer(g_threads, repeats);
        if (torch.empty()) std::printf("PyTorch peer did not run (needs /usr/bin/python3 with python3-torch)\n");
        ratio_line("encoder vs PyTorch", s["encoder"], torch["encoder"]);
        ratio_line("decoder step vs PyTorch", s["decoder_step"], torch["decoder_step"]);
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
