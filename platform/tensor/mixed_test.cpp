// Half-precision weights and activations read in place: products, elementwise ops and norms
// against their scalar twins and against PyTorch (testdata/tensor/tensor_mixed.safetensors).
#include <gtest/gtest.h>

#include "platform/tensor/nn.h"
#include "platform/tensor/quantized.h"
#include "platform/tensor/random.h"
#include "platform/tensor/safetensors.h"
#include "platform/tensor/tensor.h"

namespace platform::tensor {
namespace {

SafetensorsContents golden() {
    auto r = read_safetensors(std::string(FENDRA_SOURCE_DIR) + "/testdata/tensor/tensor_mixed.safetensors");
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : SafetensorsContents{};
}

void expect_mixed_close(Tensor const& got, Tensor const& want, std::string const& what, double tol) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    EXPECT_TRUE(allclose(got, want, tol, tol)) << what << ": max diff " << max_abs_diff(got, want);
}

TEST(TensorMixed, HalfAndSmallRowProductsMatchTheTwinOverLayouts) {
    random::seed(7);
    for (Dtype wd : {Dtype::f32, Dtype::f16, Dtype::bf16}) {
        for (int64_t m : {1, 2, 3, 5, 8, 9, 40}) {
            for (auto [k, n] : {std::pair<int64_t, int64_t>{37, 45}, {64, 300}, {8, 1}}) {
                std::string what = std::string(dtype_name(wd)) + " m=" + std::to_string(m) + " k=" +
                                   std::to_string(k) + " n=" + std::to_string(n);
                Tensor a = random::normal({m, k});
                // Stored [N, K] as a Linear weight, used through its transposed view.
                Tensor w = astype(random::normal({n, k}), wd);
                expect_mixed_close(matmul(a, transpose(w)), matmul_reference(a, transpose(w)), what + " trans", 2e-5);
                // Stored [K, N].
                Tensor wp = astype(random::normal({k, n}), wd);
                expect_mixed_close(matmul(a, wp), matmul_reference(a, wp), what + " plain", 2e-5);
                // Rows further apart than K (a slice of a wider weight) and strided activations.
                Tensor wide = astype(random::normal({n, k + 5}), wd);
                Tensor ws = slice(wide, 1, 2, 2 + k);
                Tensor as = slice(random::normal({m, 2 * k}), 1, 0, 2 * k, 2);
                expect_mixed_close(matmul(as, transpose(ws)), matmul_reference(as, transpose(ws)), what + " strided", 2e-5);
                // Batched activations against one weight, the addend broadcast (addmm).
                Tensor ab = random::normal({2, m, k});
                Tensor bias = random::normal({n});
                expect_mixed_close(addmm(bias, ab, transpose(w)), add(matmul_reference(ab, transpose(w)), bias),
                             what + " addmm", 2e-5);
                // Transposed activations.
                Tensor at = transpose(random::normal({k, m}));
                expect_mixed_close(matmul(at, wp), matmul_reference(at, wp), what + " a^T", 2e-5);
            }
        }
    }
    // linear keeps the weight's dtype out of the result only when x is half too.
    Tensor x16 = astype(random::normal({3, 16}), Dtype::f16);
    Tensor w16 = astype(random::normal({5, 16}), Dtype::f16);
    EXPECT_EQ(linear(x16, w16).dtype(), Dtype::f16);
    EXPECT_EQ(linear(astype(x16, Dtype::f32), w16).dtype(), Dtype::f32);
}

TEST(TensorMixed, HalfWeightsAndActivationsMatchPyTorch) {
    SafetensorsContents g = golden();
    Tensor x = g.tensors["in.x"], w16 = g.tensors["in.w16"], wb = g.tensors["in.wb"];
    ASSERT_EQ(w16.dtype(), Dtype::f16);
    ASSERT_EQ(wb.dtype(), Dtype::bf16);
    expect_mixed_close(linear(x, w16), g.tensors["out.x_w16t"], "x @ w16^T", 1e-5);
    expect_mixed_close(linear(x, wb), g.tensors["out.x_wbt"], "x @ wb^T", 1e-5);
    for (int64_t m : {1, 2, 5}) {
        Tensor xm = slice(x, 0, 0, m);
        expect_mixed_close(linear(xm, wb), slice(g.tensors["out.x_wbt"], 0, 0, m), "rows " + std::to_string(m), 1e-5);
    }
    expect_mixed_close(matmul(x, slice(w16, 0, 0, 37)), g.tensors["out.x_w16"], "x @ w16", 1e-5);
    // Elementwise ops, norms and softmax read the half operands directly (results rounded to them).
    expect_mixed_close(astype(gelu(w16), Dtype::f32), g.tensors["out.gelu_w16"], "gelu f16", 1e-3);
    expect_mixed_close(astype(layer_norm(w16, {}, {}, 1e-5), Dtype::f32), g.tensors["out.layer_norm_w16"], "layer_norm f16",
                 2e-3);
    expect_mixed_close(astype(softmax(wb, -1), Dtype::f32), g.tensors["out.softmax_wb"], "softmax bf16", 8e-3);
}

TEST(TensorMixed, HalfElementwiseMatchesTheF32Twin) {
    // The tile path (half operands, strided and broadcast views) against f32 computed then rounded.
    random::seed(11);
    for (Dtype d : {Dtype::f16, Dtype::bf16}) {
        Tensor a = astype(random::normal({7, 33}), d), b = astype(random::normal({33}), d);
        Tensor af = astype(a, Dtype::f32), bf = astype(b, Dtype::f32);
        auto same = [&](Tensor const& got, Tensor const& want, char const* what) {
            EXPECT_EQ(got.dtype(), d) << what;
            EXPECT_EQ(max_abs_diff(got, astype(want, d)), 0.0) << what << " " << dtype_name(d);
        };
        same(add(a, b), add(af, bf), "add broadcast");
        same(transpose(a) * 2.0, transpose(af) * 2.0, "mul transposed");
        same(subtract(slice(a, 1, 0, 33, 3), slice(b, 0, 0, 33, 3)), subtract(slice(af, 1, 0, 33, 3), slice(bf, 0, 0, 33, 3)),
             "sub strided");
        same(exp(flip(a, 1)), exp(flip(af, 1)), "exp flipped");
        same(silu(a), silu(af), "silu");
        same(maximum(a, b), maximum(af, bf), "maximum");
        EXPECT_EQ(greater(a, b).dtype(), Dtype::boolean);
        EXPECT_EQ(max_abs_diff(greater(a, b), greater(af, bf)), 0.0);
        // Row kernels read half rows in place (here also through a head-split view) and round once.
        Tensor x4 = transpose(astype(random::normal({2, 5, 3, 16}), d), {0, 2, 1, 3});
        Tensor x4f = astype(x4, Dtype::f32);
        Tensor wv = random::normal({16});
        same(layer_norm(x4, wv, {}, 1e-5), layer_norm(x4f, wv, {}, 1e-5), "layer_norm");
        same(rms_norm(x4, wv, 1e-6), rms_norm(x4f, wv, 1e-6), "rms_norm");
        same(rope(x4, 8, false, 10000.0, 1.0, 3), rope(x4f, 8, false, 10000.0, 1.0, 3), "rope");
        same(rope(x4, 16, true, 500.0, 0.5, 0), rope(x4f, 16, true, 500.0, 0.5, 0), "rope traditional");
        same(softmax(x4, -1), softmax(x4f, -1), "softmax");
        same(softmax(x4, 1), softmax(x4f, 1), "softmax inner axis");
        // f32 with a half operand promotes to f32.
        EXPECT_EQ(add(af, b).dtype(), Dtype::f32);
        EXPECT_EQ(max_abs_diff(add(af, b), add(af, bf)), 0.0);
    }
}

TEST(TensorMixed, QuantisedHalfScalesConvertOncePerWeight) {
    random::seed(5);
    Tensor x = random::normal({3, 128});
    for (int round = 0; round < 3; ++round) {
        for (Dtype sd : {Dtype::f16, Dtype::bf16}) {
            // A fresh weight each round: a cache keyed on a freed weight must not answer for it.
            QuantizedWeight q = quantize(random::normal({40, 128}), 64, 4);
            q.scales = astype(q.scales, sd);
            q.biases = astype(q.biases, sd);
            Tensor want = matmul(x, transpose(dequantize(q)));
            for (int64_t m : {1, 3}) {
                Tensor xm = slice(x, 0, 0, m);
                for (int call = 0; call < 2; ++call)
                    expect_mixed_close(quantized_matmul(xm, q), slice(want, 0, 0, m), "quantised half scales", 1e-4);
            }
        }
        QuantizedWeight mx = quantize(random::normal({24, 64}), 32, 4, QuantMode::mxfp4);
        expect_mixed_close(quantized_matmul(x.shape(-1) == 64 ? x : slice(x, 1, 0, 64), mx),
                     matmul(slice(x, 1, 0, 64), transpose(dequantize(mx))), "mxfp4", 1e-4);
    }
}

TEST(TensorMixed, AttentionProbeMatchesPyTorchAndTheOutput) {
    SafetensorsContents g = golden();
    Tensor q = g.tensors["in.q"], k = g.tensors["in.k"], mask = g.tensors["in.mask"];
    random::seed(3);
    Tensor v = random::normal({2, 3, 7, 6});
    AttentionMask m = AttentionMask::from(mask);
    auto w = scaled_dot_product_attention_with_probe(q, k, v, 0.35, m);
    expect_mixed_close(w.probe, g.tensors["out.attn_weights"], "weights", 1e-5);
    auto sc = scaled_dot_product_attention_with_probe(q, k, v, 0.35, m, AttentionProbe::scores);
    Tensor want_scores = g.tensors["out.attn_scores"];
    EXPECT_TRUE(allclose(sc.probe, want_scores, 1e-5, 1e-5, true)) << max_abs_diff(sc.probe, want_scores);
    // Rows sum to 1, and the output is the weights times V.
    expect_mixed_close(sum(w.probe, -1), ones({2, 3, 5}), "row sums", 1e-5);
    expect_mixed_close(w.out, matmul(w.probe, v), "out = weights @ v", 1e-5);
    expect_mixed_close(w.out, scaled_dot_product_attention(q, k, v, 0.35, m), "same output", 1e-6);
    // Selected heads only, in the order asked.
    auto sel = scaled_dot_product_attention_with_probe(q, k, v, 0.35, m, AttentionProbe::weights, {2, 0});
    ASSERT_EQ(sel.probe.shape(), (Shape{2, 2, 5, 7}));
    expect_mixed_close(slice(sel.probe, 1, 0, 1), slice(w.probe, 1, 2, 3), "head 2", 0);
    expect_mixed_close(slice(sel.probe, 1, 1, 2), slice(w.probe, 1, 0, 1), "head 0", 0);

    // Causal with a longer cache, grouped KV heads, one query row and many (block paths).
    for (int64_t l : {1, 3, 20}) {
        Tensor qq = random::normal({1, 4, l, 16}), kk = random::normal({1, 2, 24, 16}), vv = random::normal({1, 2, 24, 16});
        auto c = scaled_dot_product_attention_with_probe(qq, kk, vv, 0.25, AttentionMask::causal());
        expect_mixed_close(c.out, scaled_dot_product_attention_reference(qq, kk, vv, 0.25, AttentionMask::causal()),
                     "causal out l=" + std::to_string(l), 2e-5);
        expect_mixed_close(sum(c.probe, -1), ones({1, 4, l}), "causal sums", 1e-5);
        // Row i sees keys up to i + S - L; the rest weigh exactly 0 (and score -inf).
        auto cs = scaled_dot_product_attention_with_probe(qq, kk, vv, 0.25, AttentionMask::causal(),
                                                          AttentionProbe::scores, {1});
        std::vector<float> pw = slice(c.probe, 1, 1, 2).to_vector<float>(), ps = cs.probe.to_vector<float>();
        for (int64_t i = 0; i < l; ++i)
            for (int64_t j = 0; j < 24; ++j) {
                bool seen = j <= i + 24 - l;
                if (!seen) {
                    EXPECT_EQ(pw[size_t(i * 24 + j)], 0.0f);
                    EXPECT_EQ(ps[size_t(i * 24 + j)], -INFINITY);
                }
            }
        // Half keys and values (f16 and bf16 caches) read in place match the widened f32 ones.
        for (Dtype d : {Dtype::f16, Dtype::bf16}) {
            Tensor kh = astype(kk, d), vh = astype(vv, d);
            Tensor want = scaled_dot_product_attention_reference(qq, astype(kh, Dtype::f32), astype(vh, Dtype::f32), 0.25,
                                                                 AttentionMask::causal());
            expect_mixed_close(scaled_dot_product_attention(qq, kh, vh, 0.25, AttentionMask::causal()), want,
                         std::string("half kv ") + std::string(dtype_name(d)), 2e-5);
            // A strided (head-split) view of a [B, S, H, D] cache.
            Tensor split = transpose(astype(random::normal({1, 24, 2, 16}), d), {0, 2, 1, 3});
            expect_mixed_close(scaled_dot_product_attention(qq, split, split, 0.25),
                         scaled_dot_product_attention_reference(qq, astype(split, Dtype::f32), astype(split, Dtype::f32), 0.25),
                         "strided half kv", 2e-5);
        }
    }
}

}  // namespace
}  // namespace platform::tensor
