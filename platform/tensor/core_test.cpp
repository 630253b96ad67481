#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "platform/tensor/tensor.h"

namespace platform::tensor {
namespace {

Tensor random_tensor(Shape const& shape, uint32_t seed, float lo = -2, float hi = 2) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(size_t(shape_size(shape)));
    for (auto& x : v) x = d(gen);
    return from_vector(v, shape);
}

TEST(TensorCore, ViewsShareStorageAndIndexCorrectly) {
    Tensor x = reshape(arange(24, Dtype::f32), {2, 3, 4});
    Tensor t = transpose(x, {2, 0, 1});
    EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
    EXPECT_EQ(t.storage(), x.storage());
    EXPECT_EQ(contiguous(t).to_vector<float>()[1], 4.0f);  // t[0,0,1] = x[0,1,0]
    Tensor s = slice(x, 2, 1, 4, 2);                         // x[:, :, 1:4:2]
    EXPECT_EQ(s.shape(), (Shape{2, 3, 2}));
    std::vector<float> sv = s.to_vector<float>();
    EXPECT_EQ(sv[0], 1.0f);
    EXPECT_EQ(sv[1], 3.0f);
    EXPECT_EQ(sv[2], 5.0f);
    Tensor neg = slice(x, 1, -2, INT64_MAX);  // x[:, -2:]
    EXPECT_EQ(neg.shape(), (Shape{2, 2, 4}));
    EXPECT_EQ(neg.to_vector<float>()[0], 4.0f);
    Tensor rev = slice(x, 2, -1, INT64_MIN, -1);  // x[:, :, ::-1]
    EXPECT_EQ(rev.to_vector<float>()[0], 3.0f);
    Tensor b = broadcast_to(reshape(arange(3, Dtype::f32), {3, 1}), {2, 3, 4});
    EXPECT_EQ(b.strides()[0], 0);
    EXPECT_EQ(b.to_vector<float>()[5], 1.0f);
    // A reshape of a transposed view cannot be a view: it copies.
    Tensor r = reshape(transpose(x), {-1});
    EXPECT_EQ(r.to_vector<float>()[1], 12.0f);
    // A reshape of a contiguous slice is a view.
    Tensor rs = reshape(slice(x, 0, 1, 2), {12});
    EXPECT_EQ(rs.storage(), x.storage());
    EXPECT_EQ(rs.to_vector<float>()[0], 12.0f);
}

TEST(TensorCore, ConversionsRoundAsSpecified) {
    Tensor x = from_vector<float>({1e10f, -1e10f, 65504.0f, 65520.0f, 1.0f / 3.0f, 1e-8f, NAN, 0.1f}, {8});
    std::vector<float> h = astype(astype(x, Dtype::f16), Dtype::f32).to_vector<float>();
    EXPECT_TRUE(std::isinf(h[0]) && h[0] > 0);
    EXPECT_TRUE(std::isinf(h[1]) && h[1] < 0);
    EXPECT_EQ(h[2], 65504.0f);
    EXPECT_TRUE(std::isinf(h[3]));       // the half-way point to 65536 rounds to even: inf
    EXPECT_EQ(h[4], 0.333251953125f);   // nearest half
    EXPECT_NEAR(h[5], 1e-8f, 3e-8f);    // subnormal
    EXPECT_TRUE(std::isnan(h[6]));
    EXPECT_EQ(h[7], 0.0999755859375f);
    std::vector<float> b = astype(astype(x, Dtype::bf16), Dtype::f32).to_vector<float>();
    EXPECT_EQ(b[4], 0.333984375f);
    EXPECT_EQ(b[7], 0.10009765625f);
    EXPECT_TRUE(std::isnan(b[6]));
    // bf16 ties go to even: 1 + 2^-8 lies half way between 1 and 1 + 2^-7.
    EXPECT_EQ(astype(astype(scalar(1.0 + 1.0 / 256), Dtype::bf16), Dtype::f32).item<float>(), 1.0f);
    EXPECT_EQ(astype(scalar(-3.7), Dtype::i32).item<int32_t>(), -3);
    EXPECT_EQ(astype(scalar(0.5), Dtype::boolean).item<bool>(), true);
    EXPECT_EQ(dtype_name(Dtype::bf16), "bfloat16");
    EXPECT_EQ(promote_types(Dtype::f16, Dtype::bf16), Dtype::f32);
    EXPECT_EQ(promote_types(Dtype::i32, Dtype::f16), Dtype::f16);
    EXPECT_EQ(promote_types(Dtype::u32, Dtype::i32), Dtype::i64);
}

TEST(TensorCore, CreationMatchesNumpy) {
    EXPECT_EQ(arange(5).to_vector<int32_t>(), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(arange(1, 2, 0.25, Dtype::f32).to_vector<float>(), (std::vector<float>{1, 1.25, 1.5, 1.75}));
    EXPECT_EQ(linspace(0, 1, 5).to_vector<float>(), (std::vector<float>{0, 0.25, 0.5, 0.75, 1}));
    EXPECT_EQ(full({2}, 7, Dtype::i64).to_vector<int64_t>(), (std::vector<int64_t>{7, 7}));
    EXPECT_EQ(zeros({0, 3}).size(), 0);
    EXPECT_EQ(tri(2, 3, 0).to_vector<float>(), (std::vector<float>{1, 0, 0, 1, 1, 0}));
}

// Every optimised binary kernel against its scalar twin over odd, strided and broadcast layouts.
TEST(TensorCore, BinaryKernelsMatchReference) {
    struct Layout {
        const char* name;
        Tensor a, b;
    };
    Tensor base = random_tensor({5, 7, 9}, 1);
    Tensor other = random_tensor({9, 7, 5}, 2, 0.5f, 3.0f);
    std::vector<Layout> layouts = {
        {"same", base, random_tensor({5, 7, 9}, 3)},
        {"transposed", base, transpose(other)},
        {"strided", slice(base, 2, 0, 9, 2), slice(transpose(other), 2, 0, 9, 2)},
        {"row_broadcast", base, random_tensor({9}, 4)},
        {"col_broadcast", random_tensor({5, 1, 9}, 5), random_tensor({7, 1}, 6)},
        {"scalar", base, scalar(1.5)},
        {"scalar_first", scalar(0.75), base},
        {"flipped", flip(base, 1), base},
        {"large", random_tensor({130, 517}, 7), random_tensor({517}, 8, 0.5f, 2.0f)},
        {"int", astype(random_tensor({6, 5}, 9, -9, 9), Dtype::i32), astype(random_tensor({5}, 10, 1, 5), Dtype::i32)},
        {"half", astype(base, Dtype::f16), astype(transpose(other), Dtype::bf16)},
    };
    for (auto const& l : layouts) {
        for (BinaryOp op : {BinaryOp::add, BinaryOp::subtract, BinaryOp::multiply, BinaryOp::divide,
                            BinaryOp::maximum, BinaryOp::minimum, BinaryOp::floor_divide, BinaryOp::remainder,
                            BinaryOp::less, BinaryOp::greater_equal, BinaryOp::equal, BinaryOp::logical_and}) {
            Tensor fast = binary(l.a, l.b, op);
            Tensor ref = binary_reference(l.a, l.b, op);
            ASSERT_EQ(fast.shape(), ref.shape()) << l.name;
            ASSERT_EQ(fast.dtype(), ref.dtype()) << l.name;
            EXPECT_TRUE(allclose(fast, ref, 1e-6, 1e-6)) << l.name << " op " << int(op);
        }
    }
}

TEST(TensorCore, UnaryKernelsMatchReference) {
    Tensor x = slice(random_tensor({33, 70}, 11, -4, 4), 1, 1, 70, 3);
    Tensor pos = abs(x) + 0.01;
    for (int i = 0; i <= int(UnaryOp::isinf); ++i) {
        UnaryOp op = UnaryOp(i);
        Tensor in = (op == UnaryOp::log || op == UnaryOp::sqrt || op == UnaryOp::rsqrt || op == UnaryOp::log2 ||
                     op == UnaryOp::log10 || op == UnaryOp::log1p)
                        ? pos
                        : (op == UnaryOp::arcsin || op == UnaryOp::arccos || op == UnaryOp::erfinv) ? x / 4.5 : x;
        Tensor fast = unary(in, op), ref = unary_reference(in, op);
        EXPECT_TRUE(allclose(fast, ref, 2e-6, 1e-6)) << "op " << i << " diff " << max_abs_diff(fast, ref);
    }
}

TEST(TensorCore, ReductionsOverAxes) {
    Tensor x = reshape(arange(24, Dtype::f32), {2, 3, 4});
    EXPECT_EQ(sum(x).item<float>(), 276.0f);
    EXPECT_EQ(sum(x, 1).to_vector<float>(), (std::vector<float>{12, 15, 18, 21, 48, 51, 54, 57}));
    EXPECT_EQ(sum(x, {0, 2}, true).shape(), (Shape{1, 3, 1}));
    EXPECT_EQ(sum(x, {0, 2}).to_vector<float>(), (std::vector<float>{60, 92, 124}));
    EXPECT_EQ(max(x, -1).to_vector<float>(), (std::vector<float>{3, 7, 11, 15, 19, 23}));
    EXPECT_EQ(argmax(flip(x, 2), -1).to_vector<int32_t>(), (std::vector<int32_t>(6, 0)));
    EXPECT_EQ(argmin(x, 0).to_vector<int32_t>(), (std::vector<int32_t>(12, 0)));
    EXPECT_NEAR(var(x).item<float>(), 47.916668f, 1e-4);
    EXPECT_NEAR(mean(x, 2).to_vector<float>()[1], 5.5f, 1e-6);
    EXPECT_NEAR(logsumexp(x, -1).to_vector<float>()[0], 3.4401897f, 1e-5);
    Tensor sm = softmax(x, 1);
    EXPECT_NEAR(sum(sm, 1).to_vector<float>()[3], 1.0f, 1e-6);
    EXPECT_EQ(cumsum(arange(5), 0).to_vector<int32_t>(), (std::vector<int32_t>{0, 1, 3, 6, 10}));
    EXPECT_EQ(cumsum(arange(4), 0, true).to_vector<int32_t>(), (std::vector<int32_t>{6, 6, 5, 3}));
    EXPECT_EQ(sum(from_vector<bool>({true, false, true}, {3})).item<int32_t>(), 2);
    EXPECT_TRUE(any(greater(x, scalar(22.5))).item<bool>());
    EXPECT_FALSE(all(greater(x, scalar(0.5))).item<bool>());
}

TEST(TensorCore, MatmulMatchesReferenceOverLayouts) {
    struct Case {
        const char* name;
        Tensor a, b;
    };
    Tensor w = random_tensor({37, 29}, 21);
    std::vector<Case> cases = {
        {"plain", random_tensor({13, 29}, 22), transpose(w)},
        {"x_wT", random_tensor({3, 13, 37}, 23), w},
        {"batched_broadcast", random_tensor({2, 1, 5, 6}, 24), random_tensor({3, 6, 4}, 25)},
        {"transposed_a", transpose(random_tensor({29, 13}, 26)), random_tensor({29, 8}, 27)},
        {"strided_a", slice(random_tensor({13, 58}, 28), 1, 0, 58, 2), random_tensor({29, 3}, 29)},
        {"gemv_row", random_tensor({1, 300}, 30), transpose(random_tensor({517, 300}, 31))},
        {"gemv_plain", random_tensor({300}, 32), random_tensor({300, 70}, 33)},
        {"vector_vector", random_tensor({17}, 34), random_tensor({17}, 35)},
        {"big", random_tensor({200, 130}, 36), random_tensor({130, 150}, 37)},
        {"heads", random_tensor({2, 4, 33, 16}, 38), swapaxes(random_tensor({2, 4, 40, 16}, 39), -1, -2)},
        {"empty_k", zeros({3, 0}), zeros({0, 4})},
        {"half", astype(random_tensor({7, 9}, 40), Dtype::f16), astype(random_tensor({9, 5}, 41), Dtype::f16)},
    };
    for (auto const& c : cases) {
        Tensor fast = matmul(c.a, c.b), ref = matmul_reference(c.a, c.b);
        ASSERT_EQ(fast.shape(), ref.shape()) << c.name;
        EXPECT_EQ(fast.dtype(), ref.dtype()) << c.name;
        EXPECT_TRUE(allclose(fast, ref, 1e-4, 1e-4)) << c.name << " diff " << max_abs_diff(fast, ref);
    }
    Tensor bias = random_tensor({29}, 42);
    Tensor x = random_tensor({4, 37}, 43);
    EXPECT_TRUE(allclose(addmm(bias, x, w), add(matmul_reference(x, w), bias), 1e-4, 1e-4));
}

TEST(TensorCore, ShapeOpsAndIndexing) {
    Tensor x = reshape(arange(12, Dtype::f32), {3, 4});
    EXPECT_EQ(concatenate({x, x}, 1).shape(), (Shape{3, 8}));
    EXPECT_EQ(concatenate({x, slice(x, 0, 0, 1)}, 0).to_vector<float>()[12], 0.0f);
    EXPECT_EQ(stack({x, x}, 1).shape(), (Shape{3, 2, 4}));
    auto parts = split(x, 2, 1);
    EXPECT_EQ(parts[1].to_vector<float>(), (std::vector<float>{2, 3, 6, 7, 10, 11}));
    EXPECT_EQ(pad_axis(x, 1, 1, 2).shape(), (Shape{3, 7}));
    EXPECT_EQ(pad_reflect(arange(5), 0, 2, 2).to_vector<int32_t>(),
              (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 3, 2}));
    EXPECT_EQ(repeat(arange(3), 2, 0).to_vector<int32_t>(), (std::vector<int32_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(tile(arange(2), {2, 2}).to_vector<int32_t>(), (std::vector<int32_t>{0, 1, 0, 1, 0, 1, 0, 1}));
    Tensor idx = from_vector<int32_t>({2, -1, 0}, {3});
    EXPECT_EQ(take(x, idx, 0).to_vector<float>()[4], 8.0f);
    EXPECT_EQ(take(x, idx, 1).shape(), (Shape{3, 3}));
    auto bad = try_take(x, from_vector<int32_t>({3}, {1}), 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "index 3 is out of range for axis 0 of length 3");
    Tensor order = argsort(negative(x), 1);
    EXPECT_EQ(order.to_vector<int32_t>()[0], 3);
    EXPECT_EQ(take_along_axis(x, order, 1).to_vector<float>()[0], 3.0f);
    Tensor back = put_along_axis(zeros({3, 4}), order, take_along_axis(x, order, 1), 1);
    EXPECT_TRUE(allclose(back, x));
    Tensor cache = zeros({1, 2, 6, 3});
    slice_update_(cache, ones({1, 2, 2, 3}), {0, 0, 4});
    EXPECT_EQ(sum(cache).item<float>(), 12.0f);
    EXPECT_EQ(sum(slice(cache, 2, 4, 6)).item<float>(), 12.0f);
    Tensor sa = scatter_add(zeros({4}), from_vector<int32_t>({1, 1, 3}, {3}), ones({3}));
    EXPECT_EQ(sa.to_vector<float>(), (std::vector<float>{0, 2, 0, 1}));
    auto [vals, ids] = topk(from_vector<float>({1, 5, 3, 4}, {4}), 2);
    EXPECT_EQ(vals.to_vector<float>(), (std::vector<float>{5, 4}));
    EXPECT_EQ(ids.to_vector<int32_t>(), (std::vector<int32_t>{1, 3}));
    Tensor part = argpartition(from_vector<float>({9, 1, 8, 2, 7}, {5}), 2);
    EXPECT_EQ(take(from_vector<float>({9, 1, 8, 2, 7}, {5}), slice(part, 0, 2, 3), 0).item<float>(), 7.0f);
    Tensor w = where(greater(x, scalar(5.0)), x, 0.0);
    EXPECT_EQ(sum(w).item<float>(), 51.0f);
}

}  // namespace
}  // namespace platform::tensor
