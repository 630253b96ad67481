// The network against reference logits from an independent PyTorch network
// (scripts/golden/wav2vec2_fixtures.py) for the two tiny model folders of testdata/wav2vec2.
#include "tarnik/wav2vec2/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/process/process.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/wav2vec2/frames.h"
#include "tarnik/wav2vec2/loader.h"

namespace tarnik::wav2vec2 {
namespace {

namespace tn = platform::tensor;

std::filesystem::path fixture(char const* name) {
    return std::filesystem::path(FENDRA_SOURCE_DIR) / "testdata" / "wav2vec2" / name;
}

tn::SafetensorsContents const& goldens() {
    static tn::SafetensorsContents const g = *tn::read_safetensors(fixture("goldens.safetensors"));
    return g;
}

std::unique_ptr<Wav2Vec2ForCtc> load_model(char const* name) {
    auto m = Wav2Vec2Loader::load_ctc_model(fixture(name), Dtype::f32);
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? std::move(*m) : nullptr;
}

// The golden input batched with its own first 500 samples (zero-padded) and their mask.
std::pair<Tensor, Tensor> masked_batch(Tensor const& one) {
    std::vector<float> x = one.to_vector<float>();
    std::vector<float> rows(x);
    rows.insert(rows.end(), x.begin(), x.begin() + 500);
    rows.resize(1600, 0.0f);
    std::vector<int32_t> mask(1600, 1);
    std::fill(mask.begin() + 1300, mask.end(), 0);
    return {tn::from_vector(rows, {2, 800}), tn::from_vector(mask, {2, 800})};
}

TEST(Wav2Vec2Network, MatchesTheReferenceForBothFoldersWithAndWithoutMask) {
    for (char const* name : {"group_postnorm", "layer_prenorm"}) {
        auto model = load_model(name);
        ASSERT_TRUE(model);
        std::string key(name);
        Tensor input = *goldens().tensor(key + ".input");
        Tensor logits = model->logits(input, std::nullopt);
        Tensor expected = *goldens().tensor(key + ".logits");
        ASSERT_EQ(logits.shape(), expected.shape()) << name;
        EXPECT_LT(tn::max_abs_diff(logits, expected), 1e-4) << name;

        auto [batch, mask] = masked_batch(input);
        Tensor batched = model->logits(batch, mask);
        Tensor expected_batch = *goldens().tensor(key + ".batch_logits");
        ASSERT_EQ(batched.shape(), expected_batch.shape()) << name;
        EXPECT_LT(tn::max_abs_diff(batched, expected_batch), 1e-4) << name;
        // A mask of all ones is no mask at all; the loaded network is in eval mode (repeatable).
        Tensor ones = tn::ones({1, 800}, Dtype::i32);
        EXPECT_EQ(tn::max_abs_diff(model->logits(input, ones), logits), 0.0) << name;
        EXPECT_EQ(tn::max_abs_diff(model->logits(input, std::nullopt), logits), 0.0) << name;
    }
}

TEST(Wav2Vec2Network, ChunkedFeatureEncoderEqualsTheWholePass) {
    for (char const* name : {"group_postnorm", "layer_prenorm"}) {
        auto model = load_model(name);
        ASSERT_TRUE(model);
        std::vector<float> x(20011);
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.013 * i) + 0.3 * std::cos(0.7 * i));
        Tensor samples = tn::from_vector(x, {1, 20011});
        auto& encoder = model->wav2vec2().feature_encoder();
        Tensor whole = encoder.forward_whole(samples);
        encoder.set_chunk_frames(37);
        Tensor chunked = encoder.forward(samples);
        ASSERT_EQ(chunked.shape(), whole.shape());
        EXPECT_EQ(whole.shape(1), feature_output_length(20011, model->config()));
        EXPECT_LT(tn::max_abs_diff(chunked, whole), 1e-5) << name;
    }
}

TEST(Wav2Vec2Network, MasksFramesAndParameterPaths) {
    Wav2Vec2Config d;
    std::vector<int32_t> m(1600, 1);
    std::fill(m.begin() + 400, m.begin() + 800, 0);
    Tensor frame_mask = Wav2Vec2Model::map_input_mask_to_feature_mask(tn::from_vector(m, {2, 800}), d, 2);
    EXPECT_EQ(frame_mask.to_vector<int32_t>(), (std::vector<int32_t>{1, 0, 1, 1}));
    Tensor none = Wav2Vec2Model::map_input_mask_to_feature_mask(tn::from_vector(m, {2, 800}), d, 0);
    EXPECT_EQ(none.shape(), (tn::Shape{2, 0}));

    auto additive = make_attention_mask(frame_mask, Dtype::f32);
    ASSERT_TRUE(additive);
    EXPECT_EQ(additive->shape(), (tn::Shape{2, 1, 1, 2}));
    std::vector<float> v = additive->to_vector<float>();
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], std::numeric_limits<float>::lowest());
    EXPECT_FALSE(make_attention_mask(std::nullopt, Dtype::f32));

    auto norm_paths = [](char const* norm) {
        Wav2Vec2Config c;
        c.feat_extract_norm = norm;
        std::vector<std::string> out;
        for (auto const& [path, t] : Wav2Vec2ForCtc(c, Dtype::f32).parameters())
            if (path.starts_with("wav2vec2.featureEncoder.layerNorms.")) out.push_back(path);
        return out;
    };
    EXPECT_EQ(norm_paths("group"), (std::vector<std::string>{"wav2vec2.featureEncoder.layerNorms.0.weight",
                                                             "wav2vec2.featureEncoder.layerNorms.0.bias"}));
    EXPECT_EQ(norm_paths("layer").size(), 14u);
    EXPECT_EQ(norm_paths("Group").size(), 14u);  // only "group" exactly is the group norm
    Wav2Vec2Config c;
    auto params = Wav2Vec2ForCtc(c, Dtype::f32).parameters();
    std::map<std::string, tn::Shape> shapes;
    for (auto const& [path, t] : params) shapes[path] = t.shape();
    EXPECT_EQ(shapes.at("wav2vec2.featureEncoder.convLayers.1.weight"), (tn::Shape{512, 3, 512}));
    EXPECT_EQ(shapes.at("wav2vec2.encoder.posConvEmbed.conv.weight"), (tn::Shape{768, 128, 48}));
    EXPECT_EQ(shapes.at("wav2vec2.encoder.layers.11.feedForward.intermediate.weight"), (tn::Shape{3072, 768}));
    EXPECT_EQ(shapes.at("lmHead.weight"), (tn::Shape{32, 768}));
    EXPECT_FALSE(shapes.contains("wav2vec2.featureEncoder.convLayers.0.bias"));
}

TEST(Wav2Vec2Network, ActivationTable) {
    Tensor x = tn::from_vector(std::vector<float>{-2.0f, -0.5f, 0.0f, 1.5f, 7.0f});
    auto apply = [&](char const* name) { return Wav2Vec2Activations::function_for(name)(x).to_vector<float>(); };
    auto gelu = apply("gelu");
    EXPECT_NEAR(gelu[3], 1.5 * (1 + std::erf(1.5 / std::sqrt(2.0))) / 2, 1e-6);
    for (char const* name : {"gelu_new", "GELU", "quick_gelu", "foo"}) EXPECT_EQ(apply(name), gelu) << name;
    EXPECT_EQ(apply("relu"), (std::vector<float>{0, 0, 0, 1.5f, 7}));
    EXPECT_EQ(apply("relu6"), (std::vector<float>{0, 0, 0, 1.5f, 6}));
    EXPECT_EQ(apply("relu2"), (std::vector<float>{0, 0, 0, 2.25f, 49}));
    EXPECT_NEAR(apply("leaky_relu")[0], -0.02f, 1e-7);
    EXPECT_EQ(apply("Swish"), apply("silu"));
    EXPECT_NEAR(apply("silu")[3], 1.5 / (1 + std::exp(-1.5)), 1e-6);
    EXPECT_NEAR(apply("mish")[3], 1.5 * std::tanh(std::log1p(std::exp(1.5))), 1e-6);
    EXPECT_NEAR(apply("sigmoid")[0], 1 / (1 + std::exp(2.0)), 1e-6);
    EXPECT_NEAR(apply("tanh")[1], std::tanh(-0.5), 1e-6);
    EXPECT_EQ(apply("linear"), x.to_vector<float>());
}

// Run in a child process by DebugLinesOnlyForOne: one forward pass of the group-norm folder.
TEST(Wav2Vec2DebugChild, OneForwardPass) {
    if (!std::getenv("FENDRA_W2V2_DEBUG_CHILD")) GTEST_SKIP() << "run by Wav2Vec2Network.DebugLinesOnlyForOne";
    auto model = load_model("group_postnorm");
    ASSERT_TRUE(model);
    model->logits(*goldens().tensor("group_postnorm.input"), std::nullopt);
}

TEST(Wav2Vec2Network, DebugLinesOnlyForOne) {
    for (char const* value : {"1", "true", "0"}) {
        auto out = platform::process::run({.program = "/proc/self/exe",
                                           .args = {"--gtest_filter=Wav2Vec2DebugChild.OneForwardPass"},
                                           .env = {{"FENDRA_W2V2_DEBUG_CHILD", "1"}, {"TARNIK_W2V2_DEBUG", value}}});
        ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
        std::vector<std::string> lines;
        size_t at = 0;
        while ((at = out->stderr_bytes.find("[wav2vec2] ", at)) != std::string::npos) {
            size_t end = out->stderr_bytes.find('\n', at);
            lines.push_back(out->stderr_bytes.substr(at, end - at));
            at = end;
        }
        if (std::string_view(value) != "1") {
            EXPECT_TRUE(lines.empty()) << value;
            continue;
        }
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[0].starts_with("[wav2vec2] feature_encoder: shape=1x39x32 dtype=float32 first8=["))
            << lines[0];
        EXPECT_TRUE(lines[1].starts_with("[wav2vec2] feature_projection: shape=1x39x32 dtype=float32 first8=["));
        EXPECT_TRUE(lines[2].starts_with("[wav2vec2] encoder_output: shape=1x39x32 dtype=float32 first8=["));
    }
}

}  // namespace
}  // namespace tarnik::wav2vec2
