// S3Gen at tiny sizes against the independent PyTorch implementation in
// scripts/golden/s3gen_reference.py, with the same seeded weights: the conformer encoder (and
// rel_shift against a brute-force index), one estimator pass, the flow with its Euler steps, the F0
// predictor, decoding of a given excitation, and the STFT against torch.stft.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/s3gen/encoder.h"
#include "tarnik/s3gen/hift.h"
#include "tarnik/s3gen/token2wav.h"

namespace {

namespace stdfs = std::filesystem;
namespace pt = platform::tensor;
using namespace tarnik::s3gen;

// max |a − b| over max |b|.
double relative_error(pt::Tensor const& a, pt::Tensor const& b) {
    EXPECT_EQ(a.shape(), b.shape());
    if (a.shape() != b.shape()) return 1e9;
    double scale = pt::max(pt::abs(pt::astype(b, pt::Dtype::f32))).item<double>();
    return pt::max_abs_diff(a, b) / std::max(scale, 1e-12);
}

class S3GenReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto dir = platform::fs::TempDir::create("s3gen-reference");
        ASSERT_TRUE(dir);
        s_dir = new platform::fs::TempDir(std::move(*dir));
        auto out = platform::process::run(
            {"/usr/bin/python3",
             {(stdfs::path(FENDRA_SOURCE_DIR) / "scripts/golden/s3gen_reference.py").string(), "--out",
              s_dir->path().string()}});
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(out->success()) << out->stderr_bytes;
        auto weights = pt::read_safetensors(s_dir->path() / "weights.safetensors");
        ASSERT_TRUE(weights) << weights.error();
        auto cases = pt::read_safetensors(s_dir->path() / "cases.safetensors");
        ASSERT_TRUE(cases) << cases.error();
        s_weights = new pt::ParameterMap(weights->tensors);
        s_cases = new pt::ParameterMap(cases->tensors);
        s_model = new S3GenS3Token2Wav(S3GenSizes::tiny());
        pt::UpdateOptions options;
        options.unknown_keys = pt::UnknownKeys::error;
        options.missing = pt::MissingParameters::keep;
        auto updated = s_model->update(*s_weights, options);
        ASSERT_TRUE(updated) << updated.error();
    }
    static void TearDownTestSuite() {
        delete s_model;
        delete s_cases;
        delete s_weights;
        delete s_dir;
        s_model = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_model, nullptr); }

    static pt::Tensor const& c(std::string const& name) {
        auto it = s_cases->find(name);
        TENSOR_CHECK(it != s_cases->end(), "no case tensor {}", name);
        return it->second;
    }

    static inline platform::fs::TempDir* s_dir = nullptr;
    static inline pt::ParameterMap* s_weights = nullptr;
    static inline pt::ParameterMap* s_cases = nullptr;
    static inline S3GenS3Token2Wav* s_model = nullptr;
};

TEST_F(S3GenReference, ReferenceWeightsNameEveryLearnedParameter) {
    // The reference names its tensors independently; the model's own constants (the stored noise,
    // the fade and the STFT window) are the only parameters it does not supply.
    std::set<std::string> expected_absent{"flow.decoder.rand_noise", "trim_fade", "mel2wav.stft_window"};
    for (auto const& [key, value] : s_model->parameters()) {
        if (expected_absent.contains(key)) {
            EXPECT_FALSE(s_weights->contains(key)) << key;
            continue;
        }
        auto it = s_weights->find(key);
        ASSERT_NE(it, s_weights->end()) << key;
        EXPECT_EQ(it->second.shape(), value.shape()) << key;
    }
}

TEST_F(S3GenReference, RelShiftMatchesBruteForceIndex) {
    EXPECT_EQ(pt::max_abs_diff(rel_shift(c("rel_shift.in")), c("rel_shift.out")), 0.0);
}

TEST_F(S3GenReference, EncoderMatchesWithPaddedItem) {
    auto [xs, masks] = s_model->flow().encoder().run(c("encoder.xs"), c("encoder.lens"));
    EXPECT_LT(relative_error(xs, c("encoder.out")), 1e-4);
    EXPECT_EQ(masks.shape(), (pt::Shape{2, 1, 14}));
    // The padded item's mask ends at twice its length.
    auto m = pt::astype(masks, pt::Dtype::i32).to_vector<int32_t>();
    EXPECT_EQ(std::count(m.begin() + 14, m.end(), 1), 10);
}

TEST_F(S3GenReference, EstimatorPassMatchesWithShorterMask) {
    pt::Tensor v =
        s_model->flow().decoder().estimator().run(c("estimator.x"), c("estimator.mask"), c("estimator.mu"),
                                                  c("estimator.t"), c("estimator.spks"), c("estimator.cond"));
    EXPECT_LT(relative_error(v, c("estimator.out")), 1e-4);
}

TEST_F(S3GenReference, FlowWithItsEulerStepsMatches) {
    // The reference's own noise goes into the stored buffer's first frames.
    auto& flow = s_model->flow();
    pt::Tensor noise = pt::zeros({1, 80, 15000});
    pt::slice_update_(noise, c("flow.noise"), {0, 0, 0});
    pt::Tensor saved = flow.decoder().param("rand_noise");
    pt::UpdateOptions options;
    options.missing = pt::MissingParameters::keep;
    ASSERT_TRUE(s_model->update({{"flow.decoder.rand_noise", noise}}, options));
    auto mel = flow.inference(c("flow.token"), c("flow.prompt_token"), c("flow.prompt_feat"),
                              c("flow.embedding"), true, 2);
    ASSERT_TRUE(s_model->update({{"flow.decoder.rand_noise", saved}}, options));
    ASSERT_TRUE(mel) << mel.error();
    EXPECT_LT(relative_error(*mel, c("flow.out")), 1e-4);
}

TEST_F(S3GenReference, F0PredictorAndDecodingMatch) {
    EXPECT_LT(relative_error(s_model->f0_predictor().forward(c("hift.mel")), c("hift.f0")), 1e-4);
    pt::Tensor wave = s_model->mel2wav().decode(c("hift.mel"), c("hift.source"));
    EXPECT_EQ(wave.shape(), (pt::Shape{1, 480 * 3}));
    EXPECT_LT(relative_error(wave, c("hift.wave")), 1e-4);
}

TEST_F(S3GenReference, CAMPPlusOnAFilterBankMatchesWithAPaddedItem) {
    pt::Tensor v = s_model->speaker_encoder().forward(c("campplus.features"));
    EXPECT_EQ(v.shape(), (pt::Shape{2, 192}));
    EXPECT_LT(relative_error(v, c("campplus.out")), 1e-4);
}

TEST_F(S3GenReference, StftMatchesTorchStft) {
    auto [re, im] = s3gen_hifigan_stft(c("stft.signal"), 16, 4, s3gen_hifigan_hann_window_periodic(16));
    EXPECT_LT(pt::max_abs_diff(re, c("stft.real")), 1e-5);
    EXPECT_LT(pt::max_abs_diff(im, c("stft.imag")), 1e-5);
}

}  // namespace
