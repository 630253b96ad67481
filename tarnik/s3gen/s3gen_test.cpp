// S3Gen's signal pieces and solver by their closed forms, the checkpoint conversion's key table, and
// the shapes of the whole model at full size with random weights.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"
#include "tarnik/s3gen/hift.h"
#include "tarnik/s3gen/testing/tiny_checkpoint.h"
#include "tarnik/s3gen/token2wav.h"

namespace {

namespace pt = platform::tensor;
using namespace tarnik::s3gen;
namespace fixture = tarnik::s3gen::testing;

TEST(S3GenSignal, StftThenIstftReturnsTheSignal) {
    pt::random::Generator gen(11);
    pt::Tensor x = gen.normal({2, 1000});
    pt::Tensor window = s3gen_hifigan_hann_window_periodic(16);
    auto [re, im] = s3gen_hifigan_stft(x, 16, 4, window);
    EXPECT_EQ(re.shape(), (pt::Shape{2, 9, 251}));
    pt::Tensor magnitude = pt::sqrt(re * re + im * im);
    pt::Tensor phase = pt::arctan2(im, re);
    pt::Tensor y = s3gen_hifigan_istft(magnitude, phase, 16, 4, window);
    ASSERT_EQ(y.shape(), x.shape());
    EXPECT_LT(pt::max_abs_diff(y, x), 1e-5);
}

TEST(S3GenSignal, IstftCapsTheMagnitudeAtOneHundred) {
    pt::Tensor window = s3gen_hifigan_hann_window_periodic(16);
    pt::Tensor phase = pt::zeros({1, 9, 5});
    pt::Tensor capped = s3gen_hifigan_istft(pt::full({1, 9, 5}, 100.0), phase, 16, 4, window);
    pt::Tensor over = s3gen_hifigan_istft(pt::full({1, 9, 5}, 1e6), phase, 16, 4, window);
    EXPECT_EQ(pt::max_abs_diff(capped, over), 0.0);
}

TEST(S3GenSignal, HannWindowIsPeriodic) {
    auto w = s3gen_hifigan_hann_window_periodic(16).to_vector<float>();
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[8], 1.0f);
    EXPECT_NEAR(w[4], 0.5f, 1e-6);
    EXPECT_NEAR(w[1], w[15], 1e-6);
}

TEST(S3GenSignal, SnakeWithAlphaZeroIsTheIdentity) {
    S3GenHifiGANSnake snake(3);
    ASSERT_TRUE(snake.update({{"alpha", pt::from_vector<float>({0.0f, 1e-12f, 0.5f})}}));
    pt::Tensor x = pt::reshape(pt::linspace(-2, 2, 12), {1, 4, 3});
    pt::Tensor y = snake(x);
    auto xv = x.to_vector<float>(), yv = y.to_vector<float>();
    for (size_t i = 0; i < xv.size(); ++i) {
        if (i % 3 < 2) {
            EXPECT_EQ(yv[i], xv[i]) << i;  // 1e4 · sin²(0)
        } else {
            float s = std::sin(0.5f * xv[i]);
            EXPECT_NEAR(yv[i], xv[i] + s * s / 0.5f, 1e-6) << i;
        }
    }
}

TEST(S3GenSignal, SineGenKeepsTheFundamentalAtPhaseZero) {
    S3GenSineGen sine(8);
    sine.noise_std = 0.0f;
    pt::random::Generator gen(3);
    int64_t N = 480;
    pt::Tensor f0 = pt::full({1, 1, N}, 200.0);
    auto out = sine.run(f0, gen);
    ASSERT_EQ(out.sine_waves.shape(), (pt::Shape{1, 9, N}));
    auto v = out.sine_waves.to_vector<float>();
    for (int64_t n = 0; n < N; n += 37) {
        double theta = 2 * M_PI * std::fmod(200.0 * double(n + 1) / 24000.0, 1.0);
        EXPECT_NEAR(v[size_t(n)], 0.1 * std::sin(theta), 1e-4) << n;
    }
    // The upper harmonics start at random phases.
    double first_h1 = v[size_t(N)], expected_h1_at_zero = 0.1 * std::sin(2 * M_PI * 400.0 / 24000.0);
    EXPECT_GT(std::abs(first_h1 - expected_h1_at_zero), 1e-3);
    EXPECT_EQ(pt::min(out.uv).item<float>(), 1.0f);
}

TEST(S3GenSignal, SineGenIsUnvoicedAtTenHertzAndBelow) {
    S3GenSineGen sine(8);
    pt::random::Generator gen(4);
    int64_t N = 20000;
    pt::Tensor f0 = pt::concatenate({pt::full({1, 1, N / 2}, 10.0), pt::full({1, 1, N / 2}, 3.0)}, 2);
    auto out = sine.run(f0, gen);
    EXPECT_EQ(pt::max(out.uv).item<float>(), 0.0f);
    // Only noise of standard deviation 0.1 / 3 is left.
    EXPECT_EQ(pt::max_abs_diff(out.sine_waves, out.noise), 0.0);
    double sd = pt::std_dev(out.sine_waves).item<double>();
    EXPECT_NEAR(sd, 0.1 / 3, 0.001);
    EXPECT_NEAR(pt::mean(out.sine_waves).item<double>(), 0.0, 0.001);
}

TEST(S3GenSignal, TrimFadeAt959And960Samples) {
    pt::Tensor fade = s3gen_trim_fade();
    auto f = fade.to_vector<float>();
    ASSERT_EQ(f.size(), 960u);
    EXPECT_EQ(f[479], 0.0f);
    EXPECT_EQ(f[480], 0.0f);
    EXPECT_EQ(f[959], 1.0f);
    pt::Tensor short_wave = pt::ones({1, 959});
    EXPECT_EQ(pt::max_abs_diff(s3gen_apply_trim_fade(short_wave, fade), short_wave), 0.0);
    pt::Tensor faded = s3gen_apply_trim_fade(pt::ones({1, 960}), fade);
    EXPECT_EQ(pt::max_abs_diff(faded, pt::reshape(fade, {1, 960})), 0.0);
    auto g = s3gen_apply_trim_fade(pt::ones({1, 2000}), fade).to_vector<float>();
    EXPECT_EQ(g[0], 0.0f);
    EXPECT_EQ(g[1999], 1.0f);
}

TEST(S3GenSolver, ConstantVelocitiesGiveTheGuidedSum) {
    S3GenConditionalCFM cfm(S3GenSizes::tiny().estimator, 80);
    pt::Tensor c = pt::full({1, 80, 5}, 0.4), u = pt::full({1, 80, 5}, -1.5);
    cfm.estimatorOverride = [&](pt::Tensor const& x, pt::Tensor const&, pt::Tensor const&, pt::Tensor const&,
                                pt::Tensor const&, pt::Tensor const&, bool streaming) {
        EXPECT_FALSE(streaming);
        EXPECT_EQ(x.shape(0), 2);
        return pt::concatenate({c, u}, 0);
    };
    pt::Tensor x0 = pt::reshape(pt::linspace(-1, 1, 400), {1, 80, 5});
    pt::Tensor x = cfm.solveEulerCFG(x0, s3gen_cosine_t_span(10), pt::zeros({1, 80, 5}), pt::ones({1, 1, 5}),
                                     pt::zeros({1, 80}), pt::zeros({1, 80, 5}));
    EXPECT_LT(pt::max_abs_diff(x, x0 + 1.7 * 0.4 - 0.7 * -1.5), 1e-5);
}

TEST(S3GenSolver, LinearVelocityGivesTheProductOfSteps) {
    S3GenConditionalCFM cfm(S3GenSizes::tiny().estimator, 80);
    double lambda = -0.8;
    // The unconditioned half must see no condition, no speaker and no prompt mel.
    cfm.estimatorOverride = [&](pt::Tensor const& x, pt::Tensor const&, pt::Tensor const& mu,
                                pt::Tensor const&, pt::Tensor const& spks, pt::Tensor const& cond, bool) {
        EXPECT_EQ(pt::max(pt::abs(pt::slice(mu, 0, 1, 2))).item<float>(), 0.0f);
        EXPECT_EQ(pt::max(pt::abs(pt::slice(spks, 0, 1, 2))).item<float>(), 0.0f);
        EXPECT_EQ(pt::max(pt::abs(pt::slice(cond, 0, 1, 2))).item<float>(), 0.0f);
        return x * lambda;
    };
    pt::Tensor t_span = s3gen_cosine_t_span(10);
    auto ts = t_span.to_vector<float>();
    for (int k = 0; k <= 10; ++k) EXPECT_NEAR(ts[size_t(k)], 1 - std::cos(k * M_PI / 20), 1e-6) << k;
    double product = 1;
    for (int k = 1; k <= 10; ++k) product *= 1 + lambda * (ts[size_t(k)] - ts[size_t(k - 1)]);
    pt::Tensor x0 = pt::full({1, 80, 3}, 2.0);
    pt::Tensor x = cfm.solveEulerCFG(x0, t_span, pt::ones({1, 80, 3}), pt::ones({1, 1, 3}), pt::ones({1, 80}),
                                     pt::ones({1, 80, 3}));
    EXPECT_NEAR(pt::max(x).item<double>(), 2.0 * product, 1e-5);
    EXPECT_NEAR(pt::min(x).item<double>(), 2.0 * product, 1e-5);
}

TEST(S3GenSanitize, RenameTable) {
    struct Case {
        char const* in;
        char const* out;
    };
    Case const cases[] = {
        {"flow.decoder.estimator.down_blocks.0.0.mlp.1.weight",
         "flow.decoder.estimator.down_blocks_0.resnet.mlp_linear.weight"},
        {"flow.decoder.estimator.down_blocks.0.1.3.attn1.to_q.weight",
         "flow.decoder.estimator.down_blocks_0.transformer_3.attn.query_proj.weight"},
        {"flow.decoder.estimator.down_blocks.1.2.weight",
         "flow.decoder.estimator.down_blocks_1.downsample.conv.weight"},
        {"flow.decoder.estimator.mid_blocks.11.0.block1.block.0.weight",
         "flow.decoder.estimator.mid_blocks_11.resnet.block1.conv.conv.weight"},
        {"flow.decoder.estimator.mid_blocks.2.1.0.attn1.to_out.0.bias",
         "flow.decoder.estimator.mid_blocks_2.transformer_0.attn.out_proj.bias"},
        {"flow.decoder.estimator.up_blocks.0.0.block2.block.2.bias",
         "flow.decoder.estimator.up_blocks_0.resnet.block2.norm.bias"},
        {"flow.decoder.estimator.up_blocks.0.1.1.ff.net.0.proj.weight",
         "flow.decoder.estimator.up_blocks_0.transformer_1.ff.layers.0.weight"},
        {"flow.decoder.estimator.up_blocks.0.1.1.ff.net.2.bias",
         "flow.decoder.estimator.up_blocks_0.transformer_1.ff.layers.1.bias"},
        {"flow.decoder.estimator.up_blocks.0.1.2.attn1.to_k.weight",
         "flow.decoder.estimator.up_blocks_0.transformer_2.attn.key_proj.weight"},
        {"flow.decoder.estimator.up_blocks.0.1.2.attn1.to_v.weight",
         "flow.decoder.estimator.up_blocks_0.transformer_2.attn.value_proj.weight"},
        {"flow.decoder.estimator.up_blocks.0.2.bias",
         "flow.decoder.estimator.up_blocks_0.upsample.conv.bias"},
        {"flow.decoder.estimator.final_block.block.0.weight",
         "flow.decoder.estimator.final_block.conv.conv.weight"},
        {"flow.decoder.estimator.final_block.block.2.weight",
         "flow.decoder.estimator.final_block.norm.weight"},
        {"flow.encoder.embed.out.0.weight", "flow.encoder.embed.linear.weight"},
        {"flow.encoder.embed.out.1.bias", "flow.encoder.embed.norm.bias"},
        {"flow.encoder.up_embed.out.0.bias", "flow.encoder.up_embed.linear.bias"},
        {"flow.encoder.up_embed.out.1.weight", "flow.encoder.up_embed.norm.weight"},
        {"mel2wav.ups.0.weight", "mel2wav.ups.0.weight"},
    };
    for (auto const& c : cases) EXPECT_EQ(s3gen_sanitize_key(c.in, false), c.out) << c.in;
    EXPECT_EQ(s3gen_sanitize_key("f0_predictor.condnet.8.weight", true), "f0_predictor.condnet.4.weight");
    EXPECT_EQ(s3gen_sanitize_key("f0_predictor.condnet.2.weight", true), "f0_predictor.condnet.1.weight");
    EXPECT_EQ(s3gen_sanitize_key("f0_predictor.condnet.2.weight", false), "f0_predictor.condnet.2.weight");
}

TEST(S3GenSanitize, WeightNormLayoutsAndFilter) {
    S3GenS3Token2Wav model(S3GenSizes::tiny());
    pt::random::Generator gen(9);
    // conv_pre [out 32, kernel 7, in 80] stored channel-first as weight norm g [32, 1, 1], v [32, 80, 7].
    pt::Tensor g = gen.normal({32, 1, 1}), v = gen.normal({32, 80, 7});
    pt::Tensor up = gen.normal({32, 16, 16});  // ups.0: [in 32, out 16, kernel 16]
    pt::Tensor f0v = gen.normal({24, 24, 3});
    pt::Tensor same = gen.normal({24, 3, 24});  // already in the model's layout: left alone
    pt::ParameterMap in{
        {"mel2wav.conv_pre.parametrizations.weight.original0", g},
        {"mel2wav.conv_pre.parametrizations.weight.original1", v},
        {"mel2wav.ups.0.parametrizations.weight.original1", up},
        {"mel2wav.conv_post.parametrizations.weight.original0", gen.normal({18, 1, 1})},
        {"f0_predictor.condnet.6.weight", f0v},
        {"f0_predictor.condnet.4.weight", same},
        {"f0_predictor.condnet.0.num_batches_tracked", pt::zeros({1})},
        {"mel2wav.ups.1.scales", pt::ones({2})},
        {"mel2wav.ups.1.biases", pt::ones({2})},
        {"unknown.weight", pt::ones({2})},
    };
    pt::ParameterMap out = model.sanitize(in);
    ASSERT_TRUE(out.contains("mel2wav.conv_pre.weight"));
    pt::Tensor norm = pt::sqrt(pt::sum(pt::square(v), {1, 2}, true));
    pt::Tensor expected = pt::swapaxes(g * v / norm, 1, 2);
    EXPECT_LT(pt::max_abs_diff(out["mel2wav.conv_pre.weight"], expected), 1e-5);
    EXPECT_EQ(pt::max_abs_diff(out["mel2wav.ups.0.weight"], pt::transpose(up, {1, 2, 0})), 0.0);
    EXPECT_FALSE(out.contains("mel2wav.conv_post.weight"));  // a lone magnitude
    EXPECT_EQ(pt::max_abs_diff(out["f0_predictor.condnet.3.weight"], pt::swapaxes(f0v, 1, 2)), 0.0);
    EXPECT_EQ(pt::max_abs_diff(out["f0_predictor.condnet.2.weight"], same), 0.0);
    EXPECT_TRUE(out.contains("mel2wav.ups.1.scales"));
    EXPECT_TRUE(out.contains("mel2wav.ups.1.biases"));
    EXPECT_FALSE(out.contains("unknown.weight"));
    for (auto const& [k, t] : out) EXPECT_EQ(k.find("num_batches_tracked"), std::string::npos) << k;
}

void randomise(pt::Module& model, uint64_t seed) {
    pt::UpdateOptions options;
    options.missing = pt::MissingParameters::keep;
    ASSERT_TRUE(model.update(fixture::random_parameters(model, seed), options));
}

TEST(S3GenFullSizeSlow, MelFramesAndSamplesPerToken) {
    S3GenS3Token2Wav model;
    randomise(model, 21);
    pt::random::Generator gen(5);
    int64_t N = 5, Np = 4;
    pt::Tensor tokens = gen.randint(0, SPEECH_VOCAB_SIZE, {1, N});
    pt::Tensor prompt = gen.randint(0, SPEECH_VOCAB_SIZE, {1, Np});
    pt::Tensor embedding = gen.normal({1, 192});
    auto& flow = model.flow();
    auto mel = flow.inference(tokens, prompt, gen.normal({1, 2 * Np, 80}), embedding, true);
    ASSERT_TRUE(mel) << mel.error();
    EXPECT_EQ(mel->shape(), (pt::Shape{1, 80, 2 * N}));
    // Lengths do not depend on the step count: two steps keep the rest of the test short.
    auto again = flow.inference(tokens, prompt, pt::zeros({1, 2 * Np, 80}), embedding, true, 2);
    auto held_back = flow.inference(tokens, prompt, pt::zeros({1, 2 * Np, 80}), embedding, false, 2);
    auto odd = flow.inference(tokens, prompt, pt::zeros({1, 2 * Np + 1, 80}), embedding, true, 2);
    ASSERT_TRUE(again && held_back && odd);
    EXPECT_EQ(held_back->shape(2), 2 * N - 6);
    EXPECT_EQ(odd->shape(2), 2 * N - 1);
    auto repeat = flow.inference(tokens, prompt, pt::zeros({1, 2 * Np, 80}), embedding, true, 2);
    EXPECT_EQ(pt::max_abs_diff(*again, *repeat), 0.0);  // the stored noise: no sampling
    EXPECT_TRUE(pt::all(pt::logical_not(pt::isnan(*again))).item<bool>());

    auto wave = model.hift_inference(*mel, {}, gen);
    ASSERT_TRUE(wave) << wave.error();
    EXPECT_EQ(wave->first.shape(), (pt::Shape{1, 960 * N}));
    EXPECT_EQ(wave->second.shape(), (pt::Shape{1, 1, 960 * N}));
    EXPECT_LE(pt::max(pt::abs(wave->first)).item<float>(), 0.99f);
}

TEST(S3GenFlow, RefusesMoreFramesThanTheNoiseBuffer) {
    S3GenSizes sizes = S3GenSizes::tiny();
    sizes.flow.noise_frames = 20;
    S3GenCausalMaskedDiffWithXvec flow(sizes);
    auto r = flow.inference(pt::zeros({1, 8}, pt::Dtype::i32), pt::zeros({1, 3}, pt::Dtype::i32),
                            pt::zeros({1, 6, 80}), pt::ones({1, 192}), true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("22 mel frames exceed the 20-frame noise buffer"), std::string::npos)
        << r.error();
    EXPECT_TRUE(flow.inference(pt::zeros({1, 7}, pt::Dtype::i32), pt::zeros({1, 3}, pt::Dtype::i32),
                               pt::zeros({1, 6, 80}), pt::ones({1, 192}), true));
}

TEST(S3GenFlow, StoredNoiseIsTheSameEveryBuildAndLeavesTheProcessGeneratorAlone) {
    pt::random::seed(77);
    pt::Tensor before = pt::random::normal({4});
    pt::random::seed(77);
    S3GenSizes sizes = S3GenSizes::tiny();
    sizes.flow.noise_frames = 30;
    S3GenCausalMaskedDiffWithXvec a(sizes), b(sizes);
    EXPECT_EQ(pt::max_abs_diff(a.decoder().param("rand_noise"), b.decoder().param("rand_noise")), 0.0);
    EXPECT_EQ(pt::max_abs_diff(pt::random::normal({4}), before), 0.0);
}

TEST(S3GenVocoder, SourceCacheReplacesTheFirstSamples) {
    S3GenS3Token2Wav model(S3GenSizes::tiny());
    randomise(model, 2);
    pt::random::Generator gen(1);
    pt::Tensor mel = gen.normal({1, 80, 2});
    pt::Tensor cache = pt::full({1, 1, 100}, 0.25);
    auto r = model.hift_inference(mel, cache, gen);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pt::max_abs_diff(pt::slice(r->second, 2, 0, 100), cache), 0.0);
    EXPECT_EQ(r->first.shape(), (pt::Shape{1, 960}));
    auto too_long = model.hift_inference(mel, pt::zeros({1, 1, 961}), gen);
    EXPECT_FALSE(too_long);
    // No speech tokens left after cleaning give no mel frames: an error, not a read past the end.
    auto empty = model.hift_inference(pt::zeros({1, 80, 0}), {}, gen);
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().find("no mel frames"), std::string::npos);
}

}  // namespace
