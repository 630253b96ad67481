#include <gtest/gtest.h>

#include "platform/tensor/attention_window.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/gemma3/loader.h"
#include "tarnik/gemma3/model.h"
#include "tarnik/gemma3/testing/fixtures.h"

namespace tarnik::gemma3 {
namespace {

using pt::Dtype;

Tensor kv(int64_t positions, double value = 1.0) { return pt::full({1, 2, positions, 4}, value); }

// ---- caches and masks: the cases the network's callers rely on ----------------------------------

TEST(Gemma3Caches, FullCacheGrowsBy256AndCutsAtItsOffset) {
    Gemma3FullKVCache cache;
    auto [k1, v1] = cache.update_and_fetch(kv(300), kv(300));
    EXPECT_EQ(cache.keys().shape(2), 512);
    EXPECT_EQ(k1.shape(2), 300);
    auto [k2, v2] = cache.update_and_fetch(kv(300, 2.0), kv(300, 2.0));
    EXPECT_EQ(cache.keys().shape(2), 812);
    EXPECT_EQ(k2.shape(2), 600);
    EXPECT_EQ(cache.offset(), 600);
    // The first 300 kept their values, the new ones follow them.
    EXPECT_EQ(pt::slice(k2, 2, 299, 300).to_vector<float>()[0], 1.0f);
    EXPECT_EQ(pt::slice(k2, 2, 300, 301).to_vector<float>()[0], 2.0f);

    Gemma3FullKVCache other;
    other.update_and_fetch(kv(300), kv(300));
    auto [k3, v3] = other.update_and_fetch(kv(1), kv(1));
    EXPECT_EQ(other.keys().shape(2), 512);
    EXPECT_EQ(k3.shape(2), 301);
}

TEST(Gemma3Caches, RotatingCacheGrowsThenWrapsOneStepAtATime) {
    Gemma3RotatingKVCache cache(512);
    for (int i = 0; i < 512; ++i) {
        auto [k, v] = cache.update_and_fetch(kv(1, i), kv(1, i));
        if (i == 0) {
            EXPECT_EQ(cache.keys().shape(2), 256);
        }
        if (i == 256) {
            EXPECT_EQ(cache.keys().shape(2), 512);
        }
        EXPECT_EQ(k.shape(2), std::min(i + 1, 512));
    }
    auto [k, v] = cache.update_and_fetch(kv(1, 512.0), kv(1, 512.0));
    EXPECT_EQ(k.shape(2), 512);
    EXPECT_EQ(cache.keys().shape(2), 512);
    // The 513th position went to index 0.
    EXPECT_EQ(pt::slice(k, 2, 0, 1).to_vector<float>()[0], 512.0f);
    EXPECT_EQ(pt::slice(k, 2, 1, 2).to_vector<float>()[0], 1.0f);
}

TEST(Gemma3Caches, RotatingCacheTrimsAConcatenatedBufferBeforeItsFirstStep) {
    Gemma3RotatingKVCache cache(512);
    pt::Tensor ramp = pt::reshape(pt::broadcast_to(pt::reshape(pt::arange(0, 600, 1, Dtype::f32), {1, 1, 600, 1}), {1, 2, 600, 4}), {1, 2, 600, 4});
    auto [k1, v1] = cache.update_and_fetch(ramp, ramp);
    EXPECT_EQ(k1.shape(2), 600);
    auto [k2, v2] = cache.update_and_fetch(kv(1, -1.0), kv(1, -1.0));
    EXPECT_EQ(k2.shape(2), 512);
    EXPECT_EQ(cache.idx(), 1);
    // Index 0 holds the new position; the 511 newest of the 600 follow it.
    std::vector<float> column;
    for (int64_t t = 0; t < 512; ++t) column.push_back(pt::slice(k2, 2, t, t + 1).to_vector<float>()[0]);
    EXPECT_EQ(column[0], -1.0f);
    EXPECT_EQ(column[1], 89.0f);
    EXPECT_EQ(column[511], 599.0f);
}

struct MaskCase {
    char const* name;
    int64_t tokens;
    AttentionMask::Kind global, sliding;
};

class Gemma3Masks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Gemma3Masks, AStepIntoEmptyCachesPicksTheCheapestExactMask) {
    Gemma3TextConfig c;  // 26 layers, pattern 6, window 512
    c.hiddenSize = 8;
    c.intermediateSize = 8;
    c.headDim = 4;
    c.vocabSize = 4;
    Gemma3TextModel model(c);
    Gemma3Cache cache = model.make_cache(std::nullopt);
    auto [global, sliding] = model.masks(GetParam().tokens, {.cache = &cache});
    EXPECT_EQ(global.kind, GetParam().global);
    EXPECT_EQ(sliding.kind, GetParam().sliding);
    if (sliding.kind == AttentionMask::Kind::causal_window) {
        EXPECT_EQ(sliding.window, 512);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Gemma3Masks,
                         ::testing::Values(MaskCase{"OneToken", 1, AttentionMask::Kind::none, AttentionMask::Kind::none},
                                           MaskCase{"HundredTokens", 100, AttentionMask::Kind::causal,
                                                    AttentionMask::Kind::causal},
                                           MaskCase{"SixHundredTokens", 600, AttentionMask::Kind::causal,
                                                    AttentionMask::Kind::causal_window}),
                         [](auto const& p) { return std::string(p.param.name); });

TEST(Gemma3MasksArray, SixHundredTokensWithWindow512LetQuery599SeeKeys88On) {
    Gemma3RotatingKVCache cache(512);
    AttentionMask m = cache.make_mask(600, true, 512);
    ASSERT_EQ(m.kind, AttentionMask::Kind::array);
    ASSERT_EQ(m.array.shape(), (pt::Shape{600, 600}));
    std::vector<int32_t> on = pt::astype(m.array, Dtype::i32).to_vector<int32_t>();
    for (int64_t t = 0; t < 600; ++t) EXPECT_EQ(on[size_t(599 * 600 + t)] != 0, t >= 88) << t;
    // The window kind the network passes instead is the same array.
    Tensor same = pt::causal_window_array(600, 600, 512);
    EXPECT_EQ(pt::max_abs_diff(pt::astype(same, Dtype::f32), pt::astype(m.array, Dtype::f32)), 0.0);
    EXPECT_EQ(create_causal_mask(3, 2, std::nullopt).shape(), (pt::Shape{3, 5}));
}

TEST(Gemma3Layers, GlobalBlocksOf26WithPattern6Are5_11_17_23) {
    Gemma3TextConfig c;
    std::vector<int64_t> globals;
    for (int64_t i = 0; i < c.numHiddenLayers; ++i)
        if (c.is_global_layer(i)) globals.push_back(i);
    EXPECT_EQ(globals, (std::vector<int64_t>{5, 11, 17, 23}));
    c.hiddenSize = 8;
    c.intermediateSize = 8;
    c.headDim = 4;
    c.vocabSize = 4;
    Gemma3TextModel model(c);
    Gemma3Cache cache = model.make_cache(std::nullopt);
    for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
        bool full = dynamic_cast<Gemma3FullKVCache*>(cache[size_t(i)].get()) != nullptr;
        EXPECT_EQ(full, c.is_global_layer(i)) << i;
    }
}

TEST(Gemma3Layers, F16ResidualSumsClampToTheF16Range) {
    Tensor x = pt::full({2}, 60000.0, Dtype::f16), y = pt::full({2}, 10000.0, Dtype::f16);
    EXPECT_EQ(clip_residual(x, y).to_vector<float>()[0], 65504.0f);
    Tensor xb = pt::full({2}, 60000.0, Dtype::f32), yb = pt::full({2}, 10000.0, Dtype::f32);
    EXPECT_EQ(clip_residual(xb, yb).to_vector<float>()[0], 70000.0f);
}

// ---- the network against the independent PyTorch forward ------------------------------------

struct Reference {
    Tensor ids, logits;  // [40], [40, 512]
};

Reference reference(std::filesystem::path const& folder) {
    auto file = pt::read_safetensors(folder / "reference.safetensors");
    EXPECT_TRUE(file) << (file ? "" : file.error());
    return {*file->tensor("ids"), *file->tensor("logits")};
}

// Largest |ours - reference| of a position relative to the largest reference logit there.
double worst_relative(Tensor const& ours, Tensor const& want) {
    double worst = 0;
    for (int64_t p = 0; p < want.shape(0); ++p) {
        Tensor o = pt::slice(ours, 0, p, p + 1), w = pt::slice(want, 0, p, p + 1);
        double scale = pt::max(pt::abs(w)).item<double>();
        worst = std::max(worst, pt::max_abs_diff(o, w) / scale);
    }
    return worst;
}

class Gemma3Reference : public ::testing::TestWithParam<char const*> {};

TEST_P(Gemma3Reference, LogitsMatchAtOnceAndStepByStep) {
    auto dir = testing::fixtures_dir();
    ASSERT_FALSE(dir.empty());
    auto folder = dir / GetParam();
    Reference ref = reference(folder);
    auto loaded = Gemma3Loader::load_model(folder, Dtype::f32);
    ASSERT_TRUE(loaded) << loaded.error();
    Gemma3LM const& lm = *loaded->model;
    Tensor ids = pt::reshape(ref.ids, {1, 40});
    Tensor all = pt::reshape(lm.forward(ids), {40, -1});
    EXPECT_LT(worst_relative(all, ref.logits), 1e-4);

    // A prefill of 20, then 20 single steps: window 8 wraps the rotating caches several times.
    Gemma3Cache cache = lm.make_cache(40);
    Tensor first = pt::reshape(lm.forward(pt::slice(ids, 1, 0, 20), {.cache = &cache}), {20, -1});
    std::vector<Tensor> rows{first};
    std::vector<int32_t> id_values = ref.ids.to_vector<int32_t>();
    for (int i = 20; i < 40; ++i) rows.push_back(pt::reshape(lm.step(id_values[size_t(i)], cache), {1, -1}));
    EXPECT_LT(worst_relative(pt::concatenate(rows, 0), ref.logits), 1e-4);

    auto half = Gemma3Loader::load_model(folder, Dtype::bf16);
    ASSERT_TRUE(half) << half.error();
    Tensor bf = pt::astype(pt::reshape(half->model->forward(ids), {40, -1}), Dtype::f32);
    EXPECT_LT(worst_relative(bf, ref.logits), 3e-2);
}

INSTANTIATE_TEST_SUITE_P(Folders, Gemma3Reference,
                         ::testing::Values("bf16", "separate_head", "affine4", "affine8", "mxfp4"),
                         [](auto const& p) { return std::string(p.param); });

TEST(Gemma3ReferenceLayout, QuantizedFoldersKeepTheirTablesPacked) {
    auto dir = testing::fixtures_dir();
    ASSERT_FALSE(dir.empty());
    for (char const* name : {"affine4", "affine8", "mxfp4"}) {
        auto loaded = Gemma3Loader::load_model(dir / name, Dtype::bf16);
        ASSERT_TRUE(loaded) << loaded.error();
        auto const* emb = dynamic_cast<Gemma3QuantizedEmbedding const*>(&loaded->model->model().embed_tokens());
        ASSERT_NE(emb, nullptr) << name;
        EXPECT_TRUE(loaded->model->tieWordEmbeddings) << name;
        EXPECT_EQ(emb->mode(), std::string(name) == "mxfp4" ? pt::QuantMode::mxfp4 : pt::QuantMode::affine);
    }
    auto head = Gemma3Loader::load_model(dir / "separate_head", Dtype::bf16);
    ASSERT_TRUE(head) << head.error();
    EXPECT_FALSE(head->model->tieWordEmbeddings);
}

}  // namespace
}  // namespace tarnik::gemma3
