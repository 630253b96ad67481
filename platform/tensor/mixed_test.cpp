// Half-precision weights and activations read in place: products, elementwise ops and norms
// against their scalar twins and against PyTorch (testdata/tensor/tensor_mixed.safetensors).
#include <gtest/gtest.h>

#include "platform/tensor/nn.h"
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

void expect_close(Tensor const& got, Tensor const& want, std::string const& what, double tol) {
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
                expect_close(matmul(a, transpose(w)), matmul_reference(a, transpose(w)), what + " trans", 2e-5);
                // Stored [K, N].
                Tensor wp = astype(random::normal({k, n}), wd);
                expect_close(matmul(a, wp), matmul_reference(a, wp), what + " plain", 2e-5);
                // Rows further apart than K (a slice of a wider weight) and strided activations.
                Tensor wide = astype(random::normal({n, k + 5}), wd);
                Tensor ws = slice(wide, 1, 2, 2 + k);
                Tensor as = slice(random::normal({m, 2 * k}), 1, 0, 2 * k, 2);
                expect_close(matmul(as, transpose(ws)), matmul_reference(as, transpose(ws)), what + " strided", 2e-5);
                // Batched activations against one weight, the addend broadcast (addmm).
                Tensor ab = random::normal({2, m, k});
                Tensor bias = random::normal({n});
                expect_close(addmm(bias, ab, transpose(w)), add(matmul_reference(ab, transpose(w)), bias),
                             what + " addmm", 2e-5);
                // Transposed activations.
                Tensor at = transpose(random::normal({k, m}));
                expect_close(matmul(at, wp), matmul_reference(at, wp), what + " a^T", 2e-5);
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
    expect_close(linear(x, w16), g.tensors["out.x_w16t"], "x @ w16^T", 1e-5);
    expect_close(linear(x, wb), g.tensors["out.x_wbt"], "x @ wb^T", 1e-5);
    for (int64_t m : {1, 2, 5}) {
        Tensor xm = slice(x, 0, 0, m);
        expect_close(linear(xm, wb), slice(g.tensors["out.x_wbt"], 0, 0, m), "rows " + std::to_string(m), 1e-5);
    }
    expect_close(matmul(x, slice(w16, 0, 0, 37)), g.tensors["out.x_w16"], "x @ w16", 1e-5);
    // Elementwise ops, norms and softmax read the half operands directly (results rounded to them).
    expect_close(astype(gelu(w16), Dtype::f32), g.tensors["out.gelu_w16"], "gelu f16", 1e-3);
    expect_close(astype(layer_norm(w16, {}, {}, 1e-5), Dtype::f32), g.tensors["out.layer_norm_w16"], "layer_norm f16",
                 2e-3);
    expect_close(astype(softmax(wb, -1), Dtype::f32), g.tensors["out.softmax_wb"], "softmax bf16", 8e-3);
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
        // f32 with a half operand promotes to f32.
        EXPECT_EQ(add(af, b).dtype(), Dtype::f32);
        EXPECT_EQ(max_abs_diff(add(af, b), add(af, bf)), 0.0);
    }
}

}  // namespace
}  // namespace platform::tensor
