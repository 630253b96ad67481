// Numerical edges of the kernels: arguments below the float range, half-precision operands read
// in place, against the scalar twins and std::exp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <limits>

#include "platform/tensor/nn.h"
#include "platform/tensor/random.h"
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

TEST(TensorNumerics, ReductionsOverLeadingAxesMatchTheRowPath) {
    // Reducing leading axes folds rows into the output in place; the row path (reduced axes last,
    // after a transposed copy) is the twin.
    random::seed(2);
    Tensor x = random::normal({6, 50, 130});
    std::vector<float> v = x.to_vector<float>();
    v[5 * 130 + 7] = NAN;
    Tensor xn = from_vector(v, x.shape());
    for (Tensor const& t : {x, xn, slice(flip(x, 1), 2, 1, 130, 3), transpose(x, {1, 0, 2})}) {
        Tensor last = contiguous(transpose(t, {2, 0, 1}));  // [C, A, B]: the same reductions on the last axes
        EXPECT_TRUE(allclose(sum(t, {0}), transpose(sum(last, {1}), {1, 0}), 1e-5, 1e-4, true));
        EXPECT_TRUE(allclose(sum(t, {0, 1}), sum(last, {1, 2}), 1e-5, 1e-3, true));
        EXPECT_TRUE(allclose(max(t, {1}, true), expand_dims(transpose(max(last, {2}), {1, 0}), 1), 0, 0, true));
        EXPECT_TRUE(allclose(min(t, {0}), transpose(min(last, {1}), {1, 0}), 0, 0, true));
        EXPECT_TRUE(allclose(mean(t, {0, 1}), mean(last, {1, 2}), 1e-5, 1e-5, true));
        EXPECT_TRUE(allclose(var(t, {1}), transpose(var(last, {2}), {1, 0}), 1e-4, 1e-5, true));
        EXPECT_TRUE(allclose(prod(slice(t, 0, 0, 3), {0}), transpose(prod(slice(last, 1, 0, 3), {1}), {1, 0}), 1e-5,
                             1e-6, true));
    }
    // The NaN reaches max and min of its column only.
    Tensor mx = max(xn, {0, 1});
    EXPECT_TRUE(std::isnan(mx.to_vector<float>()[7]));
    EXPECT_FALSE(std::isnan(mx.to_vector<float>()[8]));
}

TEST(TensorNumerics, GroupNormAndLstmMatchComposedForms) {
    random::seed(4);
    for (Shape shape : {Shape{2, 300, 64}, Shape{3, 5, 7, 12}, Shape{1, 1, 8}}) {
        Tensor x = add(multiply(random::normal(shape), scalar(3.0)), scalar(5.0));
        int64_t c = shape.back();
        Tensor w = random::normal({c}), b = random::normal({c});
        for (int groups : {1, 4}) {
            Tensor g = reshape(x, {shape[0], -1, groups, c / groups});
            Tensor y = reshape(divide(subtract(g, mean(g, {1, 3}, true)), sqrt(add(var(g, {1, 3}, true), scalar(1e-5)))),
                               shape);
            Tensor want = add(multiply(y, w), b);
            EXPECT_TRUE(allclose(group_norm(x, groups, w, b, 1e-5), want, 1e-4, 1e-4))
                << shape_string(shape) << " groups " << groups << ": " << max_abs_diff(group_norm(x, groups, w, b, 1e-5), want);
        }
    }
    // LSTM: batches past the small-row kernel, and a half recurrent weight read as stored.
    for (int64_t bsz : {1, 3, 12}) {
        int64_t hidden = 10, in = 6, steps = 4;
        Tensor xs = random::normal({bsz, steps, in}), wx = random::normal({4 * hidden, in}, 0, 0.3);
        Tensor wh = astype(random::normal({4 * hidden, hidden}, 0, 0.3), bsz == 3 ? Dtype::f16 : Dtype::f32);
        Tensor bias = random::normal({4 * hidden});
        auto [hs, cs] = lstm(xs, wx, wh, bias);
        // One step at a time with composed ops.
        Tensor h = zeros({bsz, hidden}), cc = zeros({bsz, hidden});
        Tensor whf = astype(wh, Dtype::f32);
        for (int64_t t = 0; t < steps; ++t) {
            Tensor gates = add(add(matmul(squeeze(slice(xs, 1, t, t + 1), 1), transpose(wx)), bias),
                               matmul(h, transpose(whf)));
            auto parts = split(gates, 4, 1);
            cc = add(multiply(sigmoid(parts[1]), cc), multiply(sigmoid(parts[0]), tanh(parts[2])));
            h = multiply(sigmoid(parts[3]), tanh(cc));
            EXPECT_TRUE(allclose(squeeze(slice(hs, 1, t, t + 1), 1), h, 1e-5, 1e-5)) << bsz << " step " << t;
            EXPECT_TRUE(allclose(squeeze(slice(cs, 1, t, t + 1), 1), cc, 1e-5, 1e-5)) << bsz << " step " << t;
        }
    }
}

TEST(TensorNumerics, LongConvolutionsTileOverTimeAndReadChannelFirstViews) {
    // Windows of 5 x 1024 channels make each im2col tile a few hundred frames, so 2000 frames
    // take several tiles; the input comes as a [B, C, T] tensor seen as [B, T, C] (no copy).
    random::seed(6);
    Tensor bct = random::normal({2, 1024, 2000});
    Tensor x = transpose(bct, {0, 2, 1});
    struct Case {
        int stride, padding, dilation, groups;
    };
    for (Case c : {Case{1, 2, 1, 1}, Case{2, 3, 2, 2}, Case{3, 0, 1, 1}}) {
        Tensor w = random::normal({8, 5, 1024 / c.groups}, 0, 0.05);
        Tensor got = conv1d(x, w, c.stride, c.padding, c.dilation, c.groups);
        Tensor want = conv1d_reference(x, w, c.stride, c.padding, c.dilation, c.groups);
        EXPECT_TRUE(allclose(got, want, 1e-4, 1e-4)) << c.stride << " " << c.groups << ": " << max_abs_diff(got, want);
    }
    // Transposed convolutions over several input tiles (K * Cout = 8192 floats a frame).
    Tensor up = transpose(random::normal({1, 4, 1100}), {0, 2, 1});
    for (auto [stride, padding, groups] : {std::tuple{2, 1, 1}, std::tuple{3, 0, 2}}) {
        Tensor tw = random::normal({2048, 4, 4 / groups}, 0, 0.1);
        Tensor got = conv_transpose1d(up, tw, stride, padding, 1, 0, groups);
        Tensor want = conv_transpose1d_reference(up, tw, stride, padding, 1, 0, groups);
        EXPECT_TRUE(allclose(got, want, 1e-4, 1e-4)) << "transposed stride " << stride << ": " << max_abs_diff(got, want);
    }
    // A short input with a kernel as long as it.
    Tensor shortx = random::normal({1, 3, 4});
    Tensor sw = random::normal({2, 3, 4});
    EXPECT_TRUE(allclose(conv1d(shortx, sw), conv1d_reference(shortx, sw), 1e-5, 1e-5));
}

TEST(TensorNumerics, LongRowSortAndAxisGathersMatchSerialForms) {
    // One 262144-long row with many ties: the parallel stable sort keeps equal keys in order.
    random::seed(8);
    int64_t n = 262144;
    std::vector<float> v = round(multiply(random::uniform({n}), scalar(50.0))).to_vector<float>();
    v[100] = NAN;
    std::vector<int32_t> want(static_cast<size_t>(n));
    std::iota(want.begin(), want.end(), 0);
    std::stable_sort(want.begin(), want.end(), [&](int32_t i, int32_t j) {
        if (std::isnan(v[size_t(i)])) return false;
        if (std::isnan(v[size_t(j)])) return true;
        return v[size_t(i)] < v[size_t(j)];
    });
    Tensor row = from_vector(v, {1, n});
    EXPECT_EQ(argsort(row, -1).to_vector<int32_t>(), want);
    EXPECT_EQ(argsort(reshape(row, {n}), 0).to_vector<int32_t>(), want);

    // Gathers and scatters along an axis over a tensor big enough to split by lines.
    Tensor x = random::normal({64, 40, 30});
    Tensor idx = astype(floor(multiply(random::uniform({64, 25, 30}), scalar(40.0))), Dtype::i32);
    Tensor vals = random::normal({64, 25, 30});
    std::vector<float> xv = x.to_vector<float>(), vv = vals.to_vector<float>();
    std::vector<int32_t> iv = idx.to_vector<int32_t>();
    std::vector<float> took(iv.size()), put = xv, added = xv;
    for (int64_t a = 0; a < 64; ++a)
        for (int64_t j = 0; j < 25; ++j)
            for (int64_t c = 0; c < 30; ++c) {
                size_t i = size_t((a * 25 + j) * 30 + c);
                size_t o = size_t((a * 40 + iv[i]) * 30 + c);
                took[i] = xv[o];
                put[o] = vv[i];
                added[o] += vv[i];
            }
    EXPECT_EQ(take_along_axis(x, idx, 1).to_vector<float>(), took);
    EXPECT_EQ(put_along_axis(x, idx, vals, 1).to_vector<float>(), put);
    EXPECT_TRUE(allclose(scatter_add_axis(x, idx, vals, 1), from_vector(added, x.shape()), 1e-6, 1e-6));
}

}  // namespace
}  // namespace platform::tensor
