#include "morvel/audio/complex_kernels.h"

#include <gtest/gtest.h>

#include "morvel/audio/fftw_reference_test_util.h"

namespace morvel::tensor_fft::kernels {
namespace {

namespace pt = platform::tensor;

// The composed forms the kernels stand in for.
Tensor composed_mul(Tensor const& a, Tensor const& b) {
    auto re = [](Tensor const& z) { return pt::slice(z, -1, 0, 1); };
    auto im = [](Tensor const& z) { return pt::slice(z, -1, 1, 2); };
    return pt::concatenate({re(a) * re(b) - im(a) * im(b), re(a) * im(b) + im(a) * re(b)}, -1);
}

Tensor random(pt::Shape const& shape, unsigned seed) {
    return pt::from_vector<float>(test::random_floats(size_t(pt::shape_size(shape)), seed), shape);
}

TEST(ComplexKernels, ProductOverStridedAndBroadcastViews) {
    struct Case {
        char const* name;
        Tensor a, b;
    };
    Tensor const big = random({3, 7, 5, 2}, 1);
    std::vector<Case> const cases{
        {"same_shape", random({4, 9, 2}, 2), random({4, 9, 2}, 3)},
        {"broadcast_rank4", big, random({1, 1, 5, 2}, 4)},
        {"flipped_and_sliced", pt::flip(pt::slice(big, 1, 1, 6), 1), random({3, 5, 5, 2}, 5)},
        {"broadcast_rank5", random({1, 3, 3, 1, 2}, 6), random({2, 1, 3, 4, 2}, 7)},
    };
    for (auto const& c : cases) {
        Tensor const got = complex_mul(c.a, c.b);
        Tensor const want = composed_mul(c.a, c.b);
        ASSERT_EQ(got.shape(), want.shape()) << c.name;
        EXPECT_EQ(got.to_vector<float>(), want.to_vector<float>()) << c.name;
    }
}

TEST(ComplexKernels, SmallDftMatchesBroadcastSum) {
    for (int64_t r : {3, 4, 5}) {
        Tensor const y = random({6, r, 11, 2}, unsigned(r));
        Tensor const W = random({r, r, 2}, unsigned(r + 10));
        Tensor const t = random({r, 11, 2}, unsigned(r + 20));
        Tensor const yt = composed_mul(y, pt::expand_dims(t, 0));
        Tensor const want =
            pt::sum(composed_mul(pt::reshape(W, {1, r, r, 1, 2}), pt::reshape(yt, {6, 1, r, 11, 2})), 2) *
            0.5;
        Tensor const got = small_dft(y, W, 0.5f, &t);
        EXPECT_LE(pt::max_abs_diff(got, want), 1e-6) << "r = " << r;
    }
}

}  // namespace
}  // namespace morvel::tensor_fft::kernels
