#include <gtest/gtest.h>

#include "platform/tensor/attention_window.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"

namespace platform::tensor {
namespace {

struct WindowCase {
    char const* name;
    int64_t l, s, window, h, hkv;
    Dtype kv;
};

class AttentionWindow : public ::testing::TestWithParam<WindowCase> {};

// The window kind gives the numbers of the explicit boolean array it stands for: prompts longer
// than the window, single steps over a wrapped cache, blocks of rows that start inside the window,
// grouped heads and half-precision caches.
TEST_P(AttentionWindow, EqualsTheExplicitArray) {
    WindowCase const& c = GetParam();
    random::Generator gen(7);
    Tensor q = gen.normal({2, c.h, c.l, 16});
    Tensor k = astype(gen.normal({2, c.hkv, c.s, 16}), c.kv);
    Tensor v = astype(gen.normal({2, c.hkv, c.s, 8}), c.kv);
    Tensor explicit_mask = causal_window_array(c.l, c.s, c.window);
    Tensor want = scaled_dot_product_attention(q, k, v, 0.25, AttentionMask::from(explicit_mask));
    Tensor got = scaled_dot_product_attention(q, k, v, 0.25, causal_window_mask(c.window));
    EXPECT_LT(max_abs_diff(got, want), 1e-5);
    Tensor ref = scaled_dot_product_attention_reference(q, k, v, 0.25, causal_window_mask(c.window));
    EXPECT_LT(max_abs_diff(ref, want), 1e-4);
    auto probe = scaled_dot_product_attention_with_probe(q, k, v, 0.25, causal_window_mask(c.window));
    auto probe_want = scaled_dot_product_attention_with_probe(q, k, v, 0.25, AttentionMask::from(explicit_mask));
    EXPECT_LT(max_abs_diff(probe.probe, probe_want.probe), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttentionWindow,
    ::testing::Values(WindowCase{"Prompt600Window512", 600, 600, 512, 4, 2, Dtype::f32},
                      WindowCase{"Prompt40Window8", 40, 40, 8, 4, 2, Dtype::f32},
                      WindowCase{"StepOverCache", 1, 9, 8, 4, 1, Dtype::f32},
                      WindowCase{"ChunkAfterCache", 20, 27, 8, 2, 2, Dtype::bf16},
                      WindowCase{"WindowAboveLength", 30, 30, 64, 2, 1, Dtype::f16},
                      WindowCase{"WindowOne", 12, 12, 1, 2, 2, Dtype::f32}),
    [](auto const& p) { return std::string(p.param.name); });

TEST(AttentionWindowArray, QuerySeesItsWindowEndingAtItsDiagonal) {
    Tensor m = causal_window_array(600, 600, 512);
    std::vector<int32_t> all = astype(m, Dtype::i32).to_vector<int32_t>();
    for (int64_t j = 0; j < 600; ++j) EXPECT_EQ(all[size_t(599 * 600 + j)] != 0, j >= 88) << j;
}

}  // namespace
}  // namespace platform::tensor
