// The networks against the PyTorch reference (float64, written from the model's description) on
// tiny random folders with the Whisper-sized vocabulary, for F32 and F16 files in both engines.

#include <gtest/gtest.h>

#include "morvel/whisper/tensor_variant.h"
#include "morvel/whisper/whisper_fixture_test_util.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"

namespace morvel::whisper {
namespace {

namespace pt = platform::tensor;

struct NetworksCase {
    char const* name;
    char const* file_dtype;  // what the folder stores
    Dtype engine;
    double tolerance;  // of the reference's largest magnitude
};

class WhisperNetworks : public ::testing::TestWithParam<NetworksCase> {};

// |ours - reference| over the reference's largest magnitude.
double relative_error(Tensor const& ours, Tensor const& reference) {
    double const peak = pt::max(pt::abs(pt::astype(reference, Dtype::f32))).item<double>();
    return pt::max_abs_diff(pt::astype(ours, Dtype::f32), reference) / peak;
}

TEST_P(WhisperNetworks, MatchTheReference) {
    auto const& c = GetParam();
    std::string const tag = std::string("tiny-") + c.file_dtype;
    auto const folder = morvel::test::whisper_folder(tag, {"--dtype", c.file_dtype});
    ASSERT_TRUE(folder) << folder.error();
    // The half engine is compared with the reference run on half-rounded weights: the F16 folder
    // holds the F32 folder's values rounded.
    auto const f16_folder = morvel::test::whisper_folder("tiny-F16", {"--dtype", "F16"});
    ASSERT_TRUE(f16_folder) << f16_folder.error();
    auto const& ref_model = c.engine == Dtype::f16 ? *f16_folder : *folder;
    auto const ref_dir = morvel::test::reference_outputs(
        c.engine == Dtype::f16 ? "reference-F16" : std::string("reference-") + c.file_dtype, ref_model);
    ASSERT_TRUE(ref_dir) << ref_dir.error();
    auto const ref = pt::read_safetensors(*ref_dir / "reference.safetensors");
    ASSERT_TRUE(ref) << ref.error();

    auto data = model_data::ModelData::from_path(folder->string());
    ASSERT_TRUE(data) << data.error().text();
    auto engine = TensorVariant::from_model_data(std::move(*data), c.engine);
    ASSERT_TRUE(engine) << engine.error().text();
    auto loaded = engine->load_weights(folder->string());
    ASSERT_TRUE(loaded) << loaded.error();

    Tensor const mel = ref->tensors.at("mel");
    Tensor const tokens = ref->tensors.at("tokens");
    Tensor const ref_features = ref->tensors.at("features");
    Tensor const ref_logits = ref->tensors.at("logits");
    int64_t const t = tokens.shape(1);

    Tensor const features = engine->encoder.forward(mel);
    ASSERT_EQ(features.shape(), ref_features.shape());
    EXPECT_EQ(features.dtype(), c.engine);
    EXPECT_LE(relative_error(features, ref_features), c.tolerance);

    // The decoder runs on the reference's features so that its own error is measured.
    auto& decoder = engine->decoder;
    Tensor const logits = decoder.forward(tokens, ref_features);
    EXPECT_EQ(logits.dtype(), c.engine);
    EXPECT_LE(relative_error(logits, ref_logits), c.tolerance);

    // Weights with the keys and values projected on the spot, then with them prepared.
    auto const [logits_a, cross_a] = decoder.forward_with_attention(tokens, ref_features);
    decoder.prepare_cross_kv(ref_features);
    auto const [logits_b, cross_b] = decoder.forward_with_attention(tokens, ref_features);
    EXPECT_LE(relative_error(logits_b, ref_logits), c.tolerance);
    ASSERT_EQ(cross_b.size(), decoder.blocks.size());
    for (size_t layer = 0; layer < cross_b.size(); ++layer) {
        Tensor const& r = ref->tensors.at(fmt::format("cross.{}", layer));
        EXPECT_LE(relative_error(cross_b[layer], r), c.tolerance) << "layer " << layer;
        EXPECT_LE(relative_error(cross_a[layer], r), c.tolerance) << "layer " << layer;
        double const row_error = pt::max_abs_diff(pt::sum(pt::astype(cross_b[layer], Dtype::f32), -1), pt::scalar(1.0));
        EXPECT_LE(row_error, c.engine == Dtype::f32 ? 1e-5 : 2e-2) << "layer " << layer;
    }

    // The head-list form equals summing the listed heads of the full weights.
    std::vector<std::vector<int>> const heads{{0, 3, 7, 3}, {}};
    auto const [logits_h, summed] = decoder.forward_with_attention_heads(tokens, ref_features, heads);
    ASSERT_EQ(summed.size(), 2u);
    Tensor const full0 = pt::astype(cross_b[0], Dtype::f32);
    Tensor const expected0 = pt::add(pt::slice(full0, 1, 0, 1), pt::slice(full0, 1, 3, 4));
    EXPECT_EQ(summed[0].shape(), (pt::Shape{1, 1, t, 1500}));
    EXPECT_LE(pt::max_abs_diff(summed[0], expected0), c.engine == Dtype::f32 ? 1e-6 : 2e-3);
    EXPECT_FALSE(summed[1].valid());
    EXPECT_LE(pt::max_abs_diff(logits_h, logits_b), c.engine == Dtype::f32 ? 1e-5 : 1e-2);

    // Step by step against the cache: each step's logits equal the full pass's row.
    decoder.enable_self_cache(engine->model_data.generation_config.max_length);
    auto const ids = tokens.to_vector<int32_t>();
    for (int64_t i = 0; i < t; ++i) {
        Tensor const step = decoder.decode_step_with_caches(uint32_t(ids[size_t(i)]), uint64_t(i));
        ASSERT_EQ(step.shape(), (pt::Shape{ref_logits.shape(2)}));
        Tensor const row = pt::reshape(pt::slice(ref_logits, 1, i, i + 1), {ref_logits.shape(2)});
        EXPECT_LE(relative_error(step, row), c.tolerance) << "step " << i;
    }
    for (auto const& block : decoder.blocks) EXPECT_EQ(block.attn.cache_len, uint64_t(t));
}

INSTANTIATE_TEST_SUITE_P(All, WhisperNetworks,
                         ::testing::Values(NetworksCase{"f32_file_f32_engine", "F32", Dtype::f32, 1e-4},
                                           NetworksCase{"f16_file_f32_engine", "F16", Dtype::f32, 1e-4},
                                           NetworksCase{"f32_file_f16_engine", "F32", Dtype::f16, 2e-2},
                                           NetworksCase{"f16_file_f16_engine", "F16", Dtype::f16, 2e-2}),
                         [](auto const& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace morvel::whisper
