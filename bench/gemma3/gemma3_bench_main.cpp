// bench/gemma3: the Gemma 3 engine on random weights in the 270M shape (hidden 640, 18 layers,
// 4 heads over 1 KV head, head dim 256, MLP 2048, window 512, vocabulary 262144, tied), written as
// a bf16 folder outside the repository and loaded through the loader, against PyTorch CPU
// (torch_peer.py, the same weights in f32 and in bf16; the faster counts), one run each:
//   load time of the folder (warm) and of the real tokenizer; decode steps at 512 and 2048 cached
//   positions beside the floor (bytes a step reads / the read bandwidth measured here); prompts
//   of 1024 and 4096 tokens in tokens/s beside the sgemm rate on the projection FLOPs; and the
//   encode of a 100,000-character transcript.
//   build/bench/gemma3/bench_gemma3 [--threads=8] [--no-peer] [--keep]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <cblas.h>
#include <fmt/format.h>

#include "bench/common/bench_support.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"
#include "platform/tensor/safetensors.h"
#include "platform/tokenizers/reference_cases.h"
#include "tarnik/gemma3/loader.h"
#include "tarnik/gemma3/tokenizer.h"

namespace {

namespace pt = platform::tensor;
namespace g3 = tarnik::gemma3;
using pt::Tensor;
using Clock = std::chrono::steady_clock;

constexpr int64_t H = 640, LAYERS = 18, HEADS = 4, KV = 1, HD = 256, INTER = 2048, WINDOW = 512, VOCAB = 262144;
int g_threads = 8;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::filesystem::path write_model() {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_gemma3_{}", getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << fmt::format(
        R"({{"model_type":"gemma3_text","hidden_size":{},"intermediate_size":{},"num_hidden_layers":{},)"
        R"("num_attention_heads":{},"num_key_value_heads":{},"head_dim":{},"sliding_window":{},)"
        R"("sliding_window_pattern":6,"rope_theta":1000000.0,"rope_local_base_freq":10000.0,)"
        R"("rms_norm_eps":1e-6,"vocab_size":{},"query_pre_attn_scalar":256}})",
        H, INTER, LAYERS, HEADS, KV, HD, WINDOW, VOCAB);
    pt::random::Generator gen(7);
    std::map<std::string, Tensor> w;
    auto rnd = [&](pt::Shape s, double std) { return pt::astype(gen.normal(s, 0.0, std), pt::Dtype::bf16); };
    w["model.embed_tokens.weight"] = rnd({VOCAB, H}, 0.03);
    w["model.norm.weight"] = rnd({H}, 0.1);
    for (int i = 0; i < LAYERS; ++i) {
        std::string p = fmt::format("model.layers.{}.", i);
        w[p + "self_attn.q_proj.weight"] = rnd({HEADS * HD, H}, 0.04);
        w[p + "self_attn.k_proj.weight"] = rnd({KV * HD, H}, 0.04);
        w[p + "self_attn.v_proj.weight"] = rnd({KV * HD, H}, 0.04);
        w[p + "self_attn.o_proj.weight"] = rnd({H, HEADS * HD}, 0.03);
        w[p + "mlp.gate_proj.weight"] = rnd({INTER, H}, 0.04);
        w[p + "mlp.up_proj.weight"] = rnd({INTER, H}, 0.04);
        w[p + "mlp.down_proj.weight"] = rnd({H, INTER}, 0.02);
        for (char const* n : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                              "post_feedforward_layernorm"})
            w[p + n + ".weight"] = rnd({H}, 0.1);
        w[p + "self_attn.q_norm.weight"] = rnd({HD}, 0.1);
        w[p + "self_attn.k_norm.weight"] = rnd({HD}, 0.1);
    }
    if (auto ok = pt::write_safetensors(dir / "model.safetensors", w); !ok) {
        std::fprintf(stderr, "bench_gemma3: %s\n", ok.error().c_str());
        std::exit(1);
    }
    return dir;
}

// Reads every byte of a 1 GiB buffer on the row pool: the bandwidth a decode step can hope for.
double read_bandwidth() {
    Tensor big = pt::ones({int64_t(1) << 28});
    float const* p = big.data<float const>();
    int64_t n = big.size();
    double best = 1e9;
    for (int rep = 0; rep < 4; ++rep) {
        auto t0 = Clock::now();
        std::vector<float> part(64, 0.0f);
        platform::runtime::row_pool().parallel_for(n, n / 64, [&](int64_t b, int64_t e) {
            float acc[8] = {};
            for (int64_t i = b; i + 8 <= e; i += 8)
                for (int j = 0; j < 8; ++j) acc[j] += p[i + j];
            part[size_t(b / (n / 64))] = acc[0] + acc[7];
        });
        best = std::min(best, since(t0));
        if (part[0] < 0) std::printf("?");
    }
    return double(big.nbytes()) / best;
}

double sgemm_rate(int64_t m, int64_t k, int64_t n) {
    pt::random::Generator gen(3);
    Tensor a = gen.normal({m, k}), b = gen.normal({n, k}), c = pt::zeros({m, n});
    openblas_set_num_threads(g_threads);
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = Clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, a.data<float>(), int(k),
                    b.data<float>(), int(k), 0.0f, c.data<float>(), int(n));
        best = std::min(best, since(t0));
    }
    openblas_set_num_threads(1);
    return 2.0 * double(m * k * n) / best;
}

std::vector<int32_t> ids(int64_t n) {
    std::vector<int32_t> out;
    for (int64_t i = 0; i < n; ++i) out.push_back(int32_t((i * 7919 + 13) % VOCAB));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = fendra::bench::parse_bench_args(argc, argv, 8);
    g_threads = args.threads;
    bool peer = args.peer, keep = false;
    for (char* a : args.rest) keep = keep || std::string(a) == "--keep";
    platform::runtime::set_row_pool_threads(g_threads);
    pt::init_blas();
    auto t0 = Clock::now();
    auto dir = write_model();
    std::printf("wrote the 270M-shape bf16 folder in %.1f s: %s\n", since(t0), dir.c_str());

    (void)g3::Gemma3Loader::load_model(dir, pt::Dtype::bf16);  // warms the page cache
    t0 = Clock::now();
    auto loaded = g3::Gemma3Loader::load_model(dir, pt::Dtype::bf16);
    double load = since(t0);
    if (!loaded) {
        std::fprintf(stderr, "bench_gemma3: %s\n", loaded.error().c_str());
        return 1;
    }
    auto tok_dir = platform::tokenizers::testing::tokenizer_dir("gemma3");
    t0 = Clock::now();
    auto tokenizer = g3::Gemma3Tokenizer::load(tok_dir);
    double tok_load = since(t0);
    std::printf("load (warm) %.3f s (goal < 0.5 s); real tokenizer %.3f s (goal < 1 s)%s\n", load, tok_load,
                tokenizer ? "" : " [tokenizer missing: scripts/fetch-testdata]");
    if (tokenizer) {
        std::string transcript;
        while (transcript.size() < 100000) transcript += "00:01:02,500 --> 00:01:04,000\nSo we record the screen, then we edit it.\n";
        t0 = Clock::now();
        auto enc = (*tokenizer)->encode(transcript, true);
        std::printf("encode of %zu characters: %.3f s, %zu ids (goal < 0.1 s)\n", transcript.size(), since(t0), enc.size());
    }

    g3::Gemma3LM const& lm = *loaded->model;
    double bw = read_bandwidth();
    double weight_bytes = 0;
    for (auto const& [name, t] : lm.parameters())
        if (!name.starts_with("lmHead")) weight_bytes += double(t.nbytes());
    std::map<std::string, double> ours;
    std::printf("\nread bandwidth %.1f GB/s; weights %.0f MB as stored\n", bw / 1e9, weight_bytes / 1e6);
    for (int64_t cached : {512, 2048}) {
        g3::Gemma3Cache cache = lm.make_cache(cached + 16);
        lm.prefill(ids(cached), cache);
        lm.step(5, cache);
        int steps = 6;
        t0 = Clock::now();
        for (int s = 0; s < steps; ++s) lm.step(int32_t(100 + s), cache);
        double step = since(t0) / steps;
        // Keys and values read: 3 global layers over every position, 15 sliding ones over the window.
        double kv = 2.0 * KV * HD * 2.0 * (3.0 * double(cached) + 15.0 * double(std::min<int64_t>(cached, WINDOW)));
        double floor = (weight_bytes + kv) / bw;
        ours[fmt::format("decode_{}", cached)] = step;
        std::printf("decode step at %lld cached: %.1f ms; floor %.1f ms (x%.2f; goal within 3x)\n", (long long)cached,
                    step * 1e3, floor * 1e3, step / floor);
    }
    double proj_flops_per_token = 2.0 * LAYERS * double(H * HEADS * HD * 2 + H * KV * HD * 2 + 3 * H * INTER);
    double sgemm = sgemm_rate(1024, H, INTER);
    std::printf("sgemm 1024x%lldx%lld: %.0f GFLOP/s\n", (long long)H, (long long)INTER, sgemm / 1e9);
    for (int64_t n : {1024, 4096}) {
        g3::Gemma3Cache cache = lm.make_cache(n);
        t0 = Clock::now();
        lm.prefill(ids(n), cache);
        double secs = since(t0);
        ours[fmt::format("prompt_{}", n)] = secs;
        double rate = proj_flops_per_token * double(n) / secs;
        std::printf("prompt of %lld tokens: %.0f tokens/s; projections at %.0f GFLOP/s = %.0f%% of sgemm (goal >= 50%%)\n",
                    (long long)n, double(n) / secs, rate / 1e9, 100.0 * rate / sgemm);
    }
    if (peer) {
        std::printf("\nPyTorch CPU peer, %d threads (same weights; f32 and bf16):\n", g_threads);
        for (char const* dtype : {"float32", "bfloat16"}) {
            auto p = fendra::bench::read_peer_lines(fmt::format("OMP_NUM_THREADS={} /usr/bin/python3 {}/bench/gemma3/torch_peer.py {} {} {} 2>/dev/null",
                                            g_threads, FENDRA_SOURCE_DIR, dir.string(), g_threads, dtype));
            for (auto const& [name, secs] : ours) {
                if (!p.contains(name)) {
                    std::printf("  %s %-12s (no answer)\n", dtype, name.c_str());
                    continue;
                }
                std::printf("  %s %-12s peer %9.1f ms, ours %9.1f ms: ours/peer %.2f\n", dtype, name.c_str(),
                            p[name] * 1e3, secs * 1e3, secs / p[name]);
            }
        }
    }
    if (!keep) std::filesystem::remove_all(dir);
    return 0;
}
