// The layers' exact constants and the cache rules of attention and of the incremental step.

#include <gtest/gtest.h>

#include <cmath>

#include "morvel/nn_ext/nn_ext.h"
#include "morvel/whisper/audio_encoder.h"
#include "morvel/whisper/text_decoder.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"

namespace morvel::whisper {
namespace {

namespace pt = platform::tensor;

Tensor randn(pt::Shape const& shape, uint64_t seed) {
    // A fixed linear congruential sequence keeps the tests independent of the library's generator.
    std::vector<float> v(size_t(pt::shape_size(shape)));
    uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (auto& x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = float(double(s >> 11) / double(1ull << 53) * 2.0 - 1.0);
    }
    return pt::from_vector(v, shape);
}

nn_ext::Linear random_linear(int64_t in, int64_t out, bool bias, uint64_t seed) {
    nn_ext::Linear l;
    l.weight = pt::swapaxes(randn({out, in}, seed), 0, 1);
    if (bias) l.bias = randn({out}, seed + 1);
    return l;
}

MultiHeadAttention random_attention(int64_t d, uint64_t heads, uint64_t seed) {
    MultiHeadAttention m = MultiHeadAttention::new_(d, heads, Dtype::f32);
    m.query = random_linear(d, d, true, seed);
    m.key = random_linear(d, d, false, seed + 2);
    m.value = random_linear(d, d, true, seed + 4);
    m.out = random_linear(d, d, true, seed + 6);
    return m;
}

TEST(WhisperLayers, GeluValues) {
    Tensor const x = pt::from_vector(std::vector<float>{0.f, 1.f, -1.f, 3.f});
    auto const y = nn_ext::GeluApproximate::forward(x).to_vector<float>();
    EXPECT_EQ(y[0], 0.f);
    EXPECT_NEAR(y[1], 0.841192f, 1e-6);
    EXPECT_NEAR(y[2], -0.158808f, 1e-6);
    EXPECT_NEAR(y[3], 2.996363f, 1e-6);
    EXPECT_EQ(nn_ext::GeluApproximate::kC, 0.7978845f);
    EXPECT_EQ(std::nextafter(0.7978845f, 1.f), float(std::sqrt(2.0 / M_PI)));
}

TEST(WhisperLayers, SinusoidsAndCausalMask) {
    auto const table = sinusoids(3, 4).to_vector<float>();
    for (int p = 0; p < 3; ++p) {
        EXPECT_FLOAT_EQ(table[size_t(p * 4 + 0)], std::sin(float(p)));
        EXPECT_NEAR(table[size_t(p * 4 + 1)], std::sin(float(p) * 1e-4f), 1e-8);
        EXPECT_FLOAT_EQ(table[size_t(p * 4 + 2)], std::cos(float(p)));
        EXPECT_NEAR(table[size_t(p * 4 + 3)], std::cos(float(p) * 1e-4f), 1e-7);
    }
    EXPECT_EQ(table[0], 0.f);
    EXPECT_EQ(table[2], 1.f);
    TextDecoder const d = TextDecoder::new_(16, 448, 8, 2, 1, Dtype::f32);
    EXPECT_EQ(d.mask.shape(), (pt::Shape{448, 448}));
    EXPECT_EQ(pt::slice(pt::slice(d.mask, 0, 0, 1), 1, 1, 2).item<float>(), -10000.f);
    EXPECT_EQ(pt::slice(pt::slice(d.mask, 0, 1, 2), 1, 0, 1).item<float>(), 0.f);
    EXPECT_FALSE(d.blocks[0].attn.k_cache.has_value());
    EXPECT_TRUE(d.blocks[0].cross_attn.has_value());
}

TEST(WhisperAttention, CausalMaskGivesExactlyZeroWeights) {
    // Query 0 attends only key 0: values of later keys change nothing in its row, to the bit.
    Tensor const mask = TextDecoder::new_(4, 3, 8, 2, 0, Dtype::f32).mask;
    Tensor const q = randn({1, 2, 3, 4}, 1), k = randn({1, 2, 3, 4}, 2), v = randn({1, 2, 3, 4}, 3);
    Tensor const v2 = pt::slice_update(v, pt::full({1, 2, 2, 4}, 1000.0), {0, 0, 1, 0});
    auto const a = attention_core(q, k, v, mask), b = attention_core(q, k, v2, mask);
    EXPECT_EQ(pt::max_abs_diff(pt::slice(a, 1, 0, 1), pt::slice(b, 1, 0, 1)), 0.0);
    EXPECT_GT(pt::max_abs_diff(pt::slice(a, 1, 2, 3), pt::slice(b, 1, 2, 3)), 1.0);
}

TEST(WhisperAttention, ForwardReadsTheCacheWithoutChangingIt) {
    int64_t const d = 8;
    MultiHeadAttention m = random_attention(d, 2, 10);
    Tensor const x = randn({1, 2, d}, 20);
    Tensor const cached_k = randn({1, 2, 448, 4}, 30), cached_v = randn({1, 2, 448, 4}, 31);
    m.k_cache = cached_k;
    m.v_cache = cached_v;
    m.cache_len = 5;
    // By hand: the 5 cached positions followed by the 2 new ones (keys held scaled).
    double const s = m.scale(d);
    Tensor const q = m.split_heads(pt::multiply(m.query.forward(x), pt::scalar(s)));
    Tensor const k_new = m.split_heads(pt::multiply(m.key.forward(x), pt::scalar(s)));
    Tensor const v_new = m.split_heads(m.value.forward(x));
    Tensor const k = pt::concatenate({pt::slice(cached_k, 2, 0, 5), k_new}, 2);
    Tensor const v = pt::concatenate({pt::slice(cached_v, 2, 0, 5), v_new}, 2);
    Tensor const expected = m.out.forward(attention_core(q, k, v, std::nullopt));
    Tensor const first = m.forward(x, std::nullopt, std::nullopt);
    EXPECT_LE(pt::max_abs_diff(first, expected), 1e-5);
    EXPECT_EQ(pt::max_abs_diff(m.forward(x, std::nullopt, std::nullopt), first), 0.0);
    EXPECT_EQ(m.cache_len, 5u);
    EXPECT_EQ(pt::max_abs_diff(*m.k_cache, cached_k), 0.0);

    // Past the capacity the slots are ignored.
    m.cache_len = 447;
    EXPECT_LE(pt::max_abs_diff(m.forward(x, std::nullopt, std::nullopt), m.forward_uncached(x, std::nullopt, std::nullopt)),
              1e-6);

    // With a mask, rows 0..t are used whatever the cache position: p = 2, t = 2 under the causal
    // mask sees cache positions 0 (query 0) and 0..1 (query 1), never the new ones.
    m.cache_len = 2;
    Tensor const mask = TextDecoder::new_(4, 448, d, 2, 0, Dtype::f32).mask;
    Tensor const masked = m.forward(x, std::nullopt, mask);
    Tensor const q0 = pt::slice(q, 2, 0, 1), q1 = pt::slice(q, 2, 1, 2);
    Tensor const row0 = attention_core(q0, pt::slice(cached_k, 2, 0, 1), pt::slice(cached_v, 2, 0, 1), std::nullopt);
    Tensor const row1 = attention_core(q1, pt::slice(cached_k, 2, 0, 2), pt::slice(cached_v, 2, 0, 2), std::nullopt);
    EXPECT_LE(pt::max_abs_diff(masked, m.out.forward(pt::concatenate({row0, row1}, 1))), 1e-5);
}

TEST(WhisperAttention, CachedKeysAndValuesEqualProjectingThem) {
    int64_t const d = 8;
    MultiHeadAttention m = random_attention(d, 2, 40);
    Tensor const h = randn({1, 3, d}, 50), xa = randn({1, 6, d}, 51);
    Tensor const direct = m.forward(h, xa, std::nullopt);
    std::tie(m.k_cache, m.v_cache) = m.project_kv(xa);
    EXPECT_LE(pt::max_abs_diff(m.out.forward(m.attend_with_cached_kv(h, std::nullopt)), direct), 1e-5);
}

// A decoder of random weights: width 8, 2 heads, vocabulary 16, text context 6.
TextDecoder random_decoder(size_t layers) {
    TextDecoder t = TextDecoder::new_(16, 6, 8, 2, layers, Dtype::f32);
    t.token_embedding = randn({16, 8}, 60);
    t.positional_embedding = randn({6, 8}, 61);
    uint64_t seed = 100;
    for (auto& b : t.blocks) {
        b.attn = random_attention(8, 2, seed);
        b.cross_attn = random_attention(8, 2, seed + 10);
        b.mlp.fc1 = random_linear(8, 32, true, seed + 20);
        b.mlp.fc2 = random_linear(32, 8, true, seed + 22);
        seed += 100;
    }
    return t;
}

TEST(WhisperDecoderSteps, FillRewriteAndSlide) {
    TextDecoder t = random_decoder(2);
    Tensor const features = randn({1, 5, 8}, 70);
    t.prepare_cross_kv(features);
    std::vector<int32_t> const ids{3, 7, 1, 9};
    Tensor const full = t.forward(pt::from_vector(ids, {1, 4}), features);

    t.enable_self_cache(6);
    Tensor first = t.decode_step_with_caches(3, 0);
    for (auto const& b : t.blocks) EXPECT_EQ(b.attn.cache_len, 1u);
    EXPECT_LE(pt::max_abs_diff(first, pt::reshape(pt::slice(full, 1, 0, 1), {16})), 1e-5);
    for (int64_t i = 1; i < 4; ++i) t.decode_step_with_caches(uint32_t(ids[size_t(i)]), uint64_t(i));
    // A step below the fill count rewrites that position and sees only [0, offset].
    Tensor const again = t.decode_step_with_caches(7, 1);
    EXPECT_LE(pt::max_abs_diff(again, pt::reshape(pt::slice(full, 1, 1, 2), {16})), 1e-5);
    for (auto const& b : t.blocks) EXPECT_EQ(b.attn.cache_len, 2u);

    // Capacity 3 below the table's 6 rows: the step at offset 3 drops position 0.
    t.enable_self_cache(3);
    for (int64_t i = 0; i < 3; ++i) t.decode_step_with_caches(uint32_t(ids[size_t(i)]), uint64_t(i));
    Tensor const before = *t.blocks[0].attn.k_cache;
    t.decode_step_with_caches(9, 3);
    auto const& attn = t.blocks[0].attn;
    EXPECT_EQ(attn.cache_len, 3u);
    EXPECT_EQ(attn.k_cache->shape(), (pt::Shape{1, 2, 3, 4}));
    EXPECT_EQ(pt::max_abs_diff(pt::slice(*attn.k_cache, 2, 0, 2), pt::slice(before, 2, 1, 3)), 0.0);

    // Without caches a step still gives [V] logits.
    TextDecoder bare = random_decoder(1);
    EXPECT_EQ(bare.decode_step_with_caches(2, 0).shape(), (pt::Shape{16}));
}

TEST(WhisperDecoderSteps, NoBlocksProjectsTheEmbeddedToken) {
    TextDecoder t = random_decoder(0);
    Tensor const x = pt::add(pt::slice(t.token_embedding, 0, 5, 6), pt::slice(t.positional_embedding, 0, 2, 3));
    Tensor const expected = pt::reshape(pt::matmul(t.ln.forward(x), pt::transpose(t.token_embedding)), {16});
    EXPECT_LE(pt::max_abs_diff(t.decode_step_with_caches(5, 2), expected), 1e-5);
}

TEST(WhisperDecoderSteps, FullPassesNeverReadTheSelfCaches) {
    TextDecoder t = random_decoder(2);
    Tensor const features = randn({1, 5, 8}, 80);
    Tensor const ids = pt::from_vector(std::vector<int32_t>{3, 7, 1}, {1, 3});
    Tensor const clean = t.forward(ids, features);
    t.enable_self_cache(6);
    t.decode_step_with_caches(11, 0);
    t.decode_step_with_caches(12, 1);
    EXPECT_EQ(pt::max_abs_diff(t.forward(ids, features), clean), 0.0);
    EXPECT_LE(pt::max_abs_diff(t.forward_with_attention(ids, features).first, clean), 1e-5);
}

}  // namespace
}  // namespace morvel::whisper
