// One guided F5-TTS step and the Vocos vocoder, against PyTorch CPU in the same run.
//
//   build/bench/f5tts/bench_f5tts [--threads=8] [--seconds=10] [--no-peer]
//
// F5: the v1 Base shape (width 1024, depth 22, 16 heads, feed-forward factor 2, text width 512,
// 4 text blocks) with random f32 weights, one velocity evaluation of a guided step (the
// conditioned and unconditioned rows as a batch of two) over `seconds` of frames. Vocos: the
// published 24 kHz shape (dim 512, ConvNeXt 1536, 8 blocks) decoding the same number of frames.
// Each prints its time, the peer's, and the effective GFLOP/s beside the sgemm rate of the run's
// largest product shape.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "bench/common/bench_support.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/f5tts/dit.h"
#include "tarnik/vocos/vocos.h"

namespace tn = platform::tensor;
using tn::Tensor;

namespace {

constexpr int64_t D = 1024, DEPTH = 22, FF = 2048, TEXT = 512, CONV = 4, VOCAB = 2545, MEL = 100;
constexpr int64_t VD = 512, VI = 1536, VL = 8, BINS = 513;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

tn::random::Generator& rng() {
    static tn::random::Generator g(2026);
    return g;
}

Tensor rand(tn::Shape const& shape, double scale) { return rng().normal(shape, 0.0, scale); }

std::map<std::string, Tensor> dit_weights() {
    std::map<std::string, Tensor> w;
    auto linear = [&](std::string const& p, int64_t out, int64_t in) {
        w[p + ".weight"] = rand({out, in}, 1.0 / std::sqrt(double(in)));
        w[p + ".bias"] = rand({out}, 0.02);
    };
    std::string const T = "transformer.";
    linear(T + "time_embed.time_mlp.0", D, 256);
    linear(T + "time_embed.time_mlp.2", D, D);
    w[T + "text_embed.text_embed.weight"] = rand({VOCAB + 1, TEXT}, 1.0);
    for (int64_t i = 0; i < CONV; ++i) {
        std::string p = T + "text_embed.text_blocks." + std::to_string(i) + ".";
        w[p + "dwconv.weight"] = rand({TEXT, 1, 7}, 0.3);
        w[p + "dwconv.bias"] = rand({TEXT}, 0.02);
        w[p + "norm.weight"] = tn::ones({TEXT});
        w[p + "norm.bias"] = tn::zeros({TEXT});
        linear(p + "pwconv1", 2 * TEXT, TEXT);
        w[p + "grn.gamma"] = rand({1, 1, 2 * TEXT}, 0.1);
        w[p + "grn.beta"] = rand({1, 1, 2 * TEXT}, 0.1);
        linear(p + "pwconv2", TEXT, 2 * TEXT);
    }
    linear(T + "input_embed.proj", D, 2 * MEL + TEXT);
    for (char const* i : {"0", "2"}) {
        std::string p = T + "input_embed.conv_pos_embed.conv1d." + i + ".";
        w[p + "weight"] = rand({D, D / 16, 31}, 0.03);
        w[p + "bias"] = rand({D}, 0.02);
    }
    for (int64_t i = 0; i < DEPTH; ++i) {
        std::string p = T + "transformer_blocks." + std::to_string(i) + ".";
        linear(p + "attn_norm.linear", 6 * D, D);
        for (char const* n : {"to_q", "to_k", "to_v", "to_out.0"}) linear(p + "attn." + n, D, D);
        linear(p + "ff.ff.0.0", FF, D);
        linear(p + "ff.ff.2", D, FF);
    }
    linear(T + "norm_out.linear", 2 * D, D);
    linear(T + "proj_out", MEL, D);
    return w;
}

std::map<std::string, Tensor> vocos_weights() {
    std::map<std::string, Tensor> w;
    w["backbone.embed.weight"] = rand({VD, MEL, 7}, 0.03);
    w["backbone.embed.bias"] = rand({VD}, 0.02);
    for (std::string n : {"backbone.norm", "backbone.final_layer_norm"}) {
        w[n + ".weight"] = tn::ones({VD});
        w[n + ".bias"] = tn::zeros({VD});
    }
    for (int64_t i = 0; i < VL; ++i) {
        std::string p = "backbone.convnext." + std::to_string(i) + ".";
        w[p + "dwconv.weight"] = rand({VD, 1, 7}, 0.3);
        w[p + "dwconv.bias"] = rand({VD}, 0.02);
        w[p + "norm.weight"] = tn::ones({VD});
        w[p + "norm.bias"] = tn::zeros({VD});
        w[p + "pwconv1.weight"] = rand({VI, VD}, 0.04);
        w[p + "pwconv1.bias"] = rand({VI}, 0.02);
        w[p + "pwconv2.weight"] = rand({VD, VI}, 0.025);
        w[p + "pwconv2.bias"] = rand({VD}, 0.02);
        w[p + "gamma"] = rand({VD}, 0.1);
    }
    w["head.out.weight"] = rand({2 * BINS, VD}, 0.02);
    w["head.out.bias"] = rand({2 * BINS}, 0.02);
    return w;
}

double sgemm_gflops(int64_t m, int64_t k, int64_t n) {
    Tensor a = rand({m, k}, 1.0), b = rand({k, n}, 1.0);
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        double t0 = now();
        Tensor c = tn::matmul(a, b);
        best = std::min(best, now() - t0);
    }
    return 2.0 * double(m) * double(k) * double(n) / best / 1e9;
}

std::map<std::string, double> run_peer(int threads, int64_t frames) {
    return fendra::bench::read_peer_lines("OPENBLAS_NUM_THREADS=" + std::to_string(threads) +
                                          " OMP_NUM_THREADS=" + std::to_string(threads) +
                                          " /usr/bin/python3 " FENDRA_SOURCE_DIR "/bench/f5tts/torch_peer.py " +
                                          std::to_string(threads) + " " + std::to_string(frames) + " 2>/dev/null");
}

}  // namespace

int main(int argc, char** argv) {
    fendra::bench::BenchArgs const args = fendra::bench::parse_bench_args(argc, argv, 8);
    int const threads = args.threads;
    bool const peer = args.peer;
    double seconds = 10;
    for (char* a : args.rest)
        if (std::string_view(a).starts_with("--seconds=")) seconds = std::stod(std::string(a + 10));
    platform::runtime::set_row_pool_threads(threads);
    int64_t const frames = int64_t(seconds * 24000 / 256);
    std::printf("F5-TTS bench, %d threads, %.0f s of speech (%lld frames)\n\n", threads, seconds, (long long)frames);

    auto ck = tarnik::vocos::Checkpoint::from_tensors(dit_weights(), "F5-TTS model", "random");
    tarnik::f5tts::LayoutMap const map{tarnik::f5tts::F5Layout::pytorch, "", tarnik::vocos::ConvOrder::out_in_k};
    auto dit = tarnik::f5tts::DiT::load(ck, map, "random");
    if (!dit) {
        std::fprintf(stderr, "%s\n", dit.error().c_str());
        return 1;
    }
    std::vector<int32_t> tokens(size_t(frames / 3), 5);
    Tensor text = tn::stack({dit->embed_text(tokens, frames, false), dit->embed_text(tokens, frames, true)}, 0);
    Tensor x = rand({2, frames, MEL}, 1.0), cond = rand({2, frames, MEL}, 1.0);
    dit->forward(x, cond, text, 0.5);  // warm the allocator
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        double t0 = now();
        dit->forward(x, cond, text, 0.5);
        best = std::min(best, now() - t0);
    }
    double const N = double(frames), B = 2;
    double flop = B * (2 * N * (2 * MEL + TEXT) * D + 2 * 2 * N * D * 31 * (D / 16) + 2 * N * D * MEL +
                       DEPTH * (4 * 2 * N * D * D + 2 * 2 * N * N * D + 2 * 2 * N * D * FF));
    double const f5_sgemm = sgemm_gflops(2 * frames, D, FF);

    auto dir = platform::fs::TempDir::create("bench-vocos");
    if (!dir) return 1;
    std::string const yaml = "backbone:\n  init_args:\n    dim: 512\n    intermediate_dim: 1536\n    num_layers: 8\n";
    (void)platform::fs::write_file_atomic(dir->path() / "config.yaml", yaml);
    (void)tn::write_safetensors(dir->path() / "model.safetensors", vocos_weights());
    auto vocoder = tarnik::vocos::Vocoder::load(dir->path());
    if (!vocoder) {
        std::fprintf(stderr, "%s\n", vocoder.error().c_str());
        return 1;
    }
    Tensor mel = rand({frames, MEL}, 1.0);
    vocoder->decode(mel);
    double vbest = 1e30;
    for (int i = 0; i < 3; ++i) {
        double t0 = now();
        vocoder->decode(mel);
        vbest = std::min(vbest, now() - t0);
    }
    double vflop = 2 * N * MEL * 7 * VD + VL * (2 * N * VD * 7 + 2 * 2 * N * VD * VI) + 2 * N * VD * 2 * BINS;
    double const v_sgemm = sgemm_gflops(frames, VD, VI);

    std::map<std::string, double> t;
    if (peer) t = run_peer(threads, frames);
    auto line = [&](char const* name, double ours, double gflop, double sgemm, char const* key) {
        std::printf("%-22s ours %8.1f ms  %6.1f GFLOP/s (sgemm of the shape %6.1f)", name, ours * 1e3, gflop / ours / 1e9,
                    sgemm);
        if (t.contains(key)) std::printf("  PyTorch %8.1f ms  ratio %.2f", t[key] * 1e3, ours / t[key]);
        std::printf("\n");
    };
    line("F5 guided step (B=2)", best, flop, f5_sgemm, "f5_step");
    line("Vocos decode", vbest, vflop, v_sgemm, "vocos");
    if (peer && t.empty()) std::printf("  PyTorch peer did not run (needs /usr/bin/python3 with python3-torch)\n");
    return 0;
}
