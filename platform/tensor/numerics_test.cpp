// Numerical edges of the kernels: arguments below the float range, half-precision operands read
// in place, against the scalar twins and std::exp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/tensor/nn.h"
#include "platform/tensor/tensor.h"

namespace platform::tensor {
namespace {

// Equal, or within one step of the float grid at that magnitude (subnormals included).
void expect_float_eq(float got, float want, std::string const& what) {
    if (got == want) return;
    float step = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
    EXPECT_LE(std::fabs(got - want), 2 * step + std::fabs(want) * 4e-7f) << what << ": " << got << " vs " << want;
}

Tensor eye_like(int64_t n) {
    return astype(equal(reshape(arange(n), {n, 1}), reshape(arange(n), {1, n})), Dtype::f32);
}

TEST(TensorNumerics, ExpSoftmaxLogsumexpBelowTheFloatRange) {
    float const inf = std::numeric_limits<float>::infinity();
    std::vector<float> xs = {-inf, -1e4f, -100.0f, -88.0f, -87.0f, -20.0f, 0.0f, 88.0f, 89.0f, inf};
    Tensor x = from_vector(xs);
    std::vector<float> e = exp(x).to_vector<float>();
    for (size_t i = 0; i < xs.size(); ++i) expect_float_eq(e[i], std::exp(xs[i]), "exp(" + std::to_string(xs[i]) + ")");
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_EQ(e[1], 0.0f);
    EXPECT_GT(e[2], 0.0f);  // 3.8e-44, a subnormal
    EXPECT_LT(e[2], 1e-43f);
    EXPECT_TRUE(std::isinf(e[8]));
    EXPECT_TRUE(std::isnan(exp(from_vector(std::vector<float>{NAN})).item<float>()));

    // softmax of [0, x]: the weight of x is exp(x) / (1 + exp(x)), exactly 0 for the first two.
    for (float v : {-inf, -1e4f, -100.0f, -88.0f}) {
        std::vector<float> w = softmax(from_vector(std::vector<float>{0.0f, v})).to_vector<float>();
        expect_float_eq(w[1], std::exp(v), "softmax weight of " + std::to_string(v));
        EXPECT_EQ(w[0], 1.0f);
    }
    EXPECT_EQ(softmax(from_vector(std::vector<float>{0.0f, -inf}), -1).to_vector<float>()[1], 0.0f);
    EXPECT_EQ(softmax(from_vector(std::vector<float>{0.0f, -1e4f}), -1).to_vector<float>()[1], 0.0f);

    // logsumexp: an all -inf row gives -inf; otherwise the largest term dominates as in f64.
    Tensor rows = from_vector(std::vector<float>{-inf, -inf, -inf, -1e4f, -inf, -inf, -100.0f, -88.0f, -inf}, {3, 3});
    std::vector<float> l = logsumexp(rows, 1).to_vector<float>();
    EXPECT_EQ(l[0], -inf);
    EXPECT_EQ(l[1], -1e4f);
    expect_float_eq(l[2], float(std::log(std::exp(-100.0) + std::exp(-88.0))), "logsumexp(-100, -88)");
    // Half inputs follow the same rules.
    EXPECT_EQ(logsumexp(astype(rows, Dtype::f16), 1).to_vector<float>()[0], -inf);
    EXPECT_EQ(exp(astype(from_vector(std::vector<float>{-inf, -1e4f}), Dtype::bf16)).to_vector<float>(),
              (std::vector<float>{0.0f, 0.0f}));
}

TEST(TensorNumerics, AttentionMaskedWeightsAreExactlyZero) {
    // q = 0 makes every score 0, so the weights are softmax(mask); v = identity reads them out.
    float const inf = std::numeric_limits<float>::infinity();
    std::vector<float> mask = {0.0f, -inf, -1e4f, -100.0f, -88.0f};
    int64_t s = int64_t(mask.size());
    Tensor q = zeros({1, 1, 1, 4}), k = ones({1, 1, s, 4});
    Tensor v = reshape(eye_like(s), {1, 1, s, s});
    Tensor m = from_vector(mask, {1, 1, 1, s});
    for (bool reference : {false, true}) {
        Tensor out = reference ? scaled_dot_product_attention_reference(q, k, v, 0.5, AttentionMask::from(m))
                               : scaled_dot_product_attention(q, k, v, 0.5, AttentionMask::from(m));
        std::vector<float> w = out.to_vector<float>();
        EXPECT_EQ(w[1], 0.0f) << reference;
        EXPECT_EQ(w[2], 0.0f) << reference;
        expect_float_eq(w[3], std::exp(-100.0f), "weight at -100");
        expect_float_eq(w[4], std::exp(-88.0f), "weight at -88");
    }
}

}  // namespace
}  // namespace platform::tensor
