// bench_s3gen: S3Gen and its vocoder for 10 s of speech with random full-size weights, against the
// independent PyTorch implementation (scripts/golden/s3gen_reference.py --bench) in the same run at
// the same thread count.
//   bench_s3gen [--threads 8] [--tokens 250] [--prompt-frames 500] [--no-peer]
// --no-peer skips the PyTorch run (minutes on a loaded machine); a shorter case is
// `--tokens 100 --prompt-frames 200`.
// The input is `tokens` new tokens after a reference of `prompt-frames` mel frames (10 s): the
// encoder over both, ten guided Euler steps of the estimator at batch 2 over all frames, then HiFT
// over the new frames. Prints the real-time factor (compute time / speech seconds), the split
// (encoder, each Euler step, vocoder), the ratio to PyTorch, and the estimator's achieved GFLOP/s
// against sgemm on its largest product shape measured in the same run.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"
#include "tarnik/s3gen/testing/tiny_checkpoint.h"
#include "tarnik/s3gen/token2wav.h"

namespace {

namespace pt = platform::tensor;
using namespace tarnik::s3gen;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Multiply-adds ×2 of one estimator pass over T frames at batch B.
double estimator_flops(S3GenEstimatorSizes const& s, int64_t mel, int64_t B, int64_t T) {
    double C = double(s.channels), inner = double(s.num_heads) * s.attention_head_dim, BT = double(B * T);
    auto resnet = [&](double in) { return 2 * BT * (3 * in * C + 3 * C * C + in * C); };
    double transformer = 2 * BT * (4 * C * inner + 8 * C * C) + 4.0 * B * double(T) * T * inner;
    double blocks = resnet(4.0 * mel) + s.num_mid_blocks * resnet(C) + resnet(2 * C);
    blocks += double(2 + s.num_mid_blocks) * s.n_blocks * transformer;
    blocks += 3 * 2 * BT * 3 * C * C + 2 * BT * C * mel;  // down/upsample, final block, projection
    return blocks;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    int64_t tokens = 250, prompt_frames = 500;
    bool peer = true;
    for (int i = 1; i < argc; ++i) {
        bool value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--no-peer"))
            peer = false;
        else if (value && !std::strcmp(argv[i], "--threads"))
            threads = std::atoi(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--tokens"))
            tokens = std::atoll(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--prompt-frames"))
            prompt_frames = std::atoll(argv[++i]);
    }
    platform::runtime::set_row_pool_threads(threads);
    S3GenSizes sizes;
    S3GenS3Token2Wav model(sizes);
    pt::UpdateOptions options;
    options.missing = pt::MissingParameters::keep;
    if (auto r = model.update(testing::random_parameters(model, 7), options); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    pt::random::Generator gen(3);
    int64_t prompt_tokens = prompt_frames / 2;
    pt::Tensor new_tokens = gen.randint(0, SPEECH_VOCAB_SIZE, {1, tokens});
    pt::Tensor prompt = gen.randint(0, SPEECH_VOCAB_SIZE, {1, prompt_tokens});
    pt::Tensor prompt_feat = gen.normal({1, prompt_frames, 80});
    pt::Tensor embedding = gen.normal({1, 192});

    // The whole flow with every estimator pass timed; the rest of the flow is the encoder's share.
    auto& flow = model.flow();
    Clock::time_point t0;
    std::vector<double> steps;
    auto& cfm = flow.decoder();
    cfm.estimatorOverride = [&](pt::Tensor const& xx, pt::Tensor const& m, pt::Tensor const& mu,
                                pt::Tensor const& t, pt::Tensor const& spks, pt::Tensor const& cond, bool) {
        Clock::time_point s = Clock::now();
        pt::Tensor v = cfm.estimator().run(xx, m, mu, t, spks, cond);
        steps.push_back(since(s));
        return v;
    };
    t0 = Clock::now();
    auto mel = flow.inference(new_tokens, prompt, prompt_feat, embedding, true);
    double flow_s = since(t0);
    cfm.estimatorOverride.reset();
    if (!mel) {
        std::fprintf(stderr, "%s\n", mel.error().c_str());
        return 1;
    }
    t0 = Clock::now();
    auto wave = model.hift_inference(*mel, {}, gen);
    double vocoder_s = since(t0);
    if (!wave) return 1;
    double speech_s = double(wave->first.shape(1)) / S3GEN_SR;
    double euler_s = 0;
    for (double s : steps) euler_s += s;
    double encoder_s = flow_s - euler_s;

    // sgemm on the estimator's largest product: the feed-forward's [B·T, C] × [C, 4C].
    int64_t T = 2 * (prompt_tokens + tokens), C = sizes.estimator.channels;
    pt::Tensor a = gen.normal({2 * T, C}), b = gen.normal({C, 4 * C});
    pt::matmul(a, b);
    t0 = Clock::now();
    int reps = 20;
    for (int i = 0; i < reps; ++i) pt::matmul(a, b);
    double gemm_gflops = 2.0 * double(2 * T) * C * 4 * C * reps / since(t0) / 1e9;
    double est_gflops = estimator_flops(sizes.estimator, 80, 2, T) * double(steps.size()) / euler_s / 1e9;

    double torch_total = 0;
    nlohmann::json tj;
    if (peer) {
        auto torch =
            platform::process::run({"/usr/bin/python3",
                                    {std::string(FENDRA_SOURCE_DIR) + "/scripts/golden/s3gen_reference.py",
                                     "--bench", "--threads", std::to_string(threads), "--tokens",
                                     std::to_string(tokens), "--prompt-frames", std::to_string(prompt_frames)}});
        if (torch && torch->success()) {
            tj = nlohmann::json::parse(torch->stdout_bytes);
            torch_total = tj["total"].get<double>();
        } else {
            std::fprintf(stderr, "PyTorch peer failed: %s\n",
                         torch ? torch->stderr_bytes.c_str() : torch.error().c_str());
        }
    }

    std::printf("S3Gen, %lld new tokens after a %lld-frame reference (%lld estimator frames), %d threads\n",
                (long long)tokens, (long long)prompt_frames, (long long)T, threads);
    std::printf("  ours:    encoder %.3f s, Euler steps %.3f s (", encoder_s, euler_s);
    for (size_t i = 0; i < steps.size(); ++i) std::printf("%s%.3f", i ? " " : "", steps[i]);
    std::printf("), vocoder %.3f s\n", vocoder_s);
    double total = encoder_s + euler_s + vocoder_s;
    std::printf("  ours:    total %.3f s for %.2f s of speech: real-time factor %.3f\n", total, speech_s,
                total / speech_s);
    if (torch_total > 0) {
        std::printf(
            "  PyTorch: encoder %.3f s, Euler steps %.3f s, vocoder %.3f s, total %.3f s: real-time factor "
            "%.3f\n",
            tj["encoder"].get<double>(), tj["euler_total"].get<double>(), tj["vocoder"].get<double>(),
            torch_total, torch_total / speech_s);
        std::printf("  ratio (PyTorch / ours): %.2fx (goal > 1x)\n", torch_total / total);
    }
    std::printf(
        "  estimator %.1f GFLOP/s against sgemm %.1f GFLOP/s on [%lld x %lld] x [%lld x %lld]: %.0f%% (goal "
        ">= 60%%)\n",
        est_gflops, gemm_gflops, (long long)(2 * T), (long long)C, (long long)C, (long long)(4 * C),
        100.0 * est_gflops / gemm_gflops);
    return 0;
}
