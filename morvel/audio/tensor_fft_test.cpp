#include "morvel/audio/tensor_fft.h"

#include <gtest/gtest.h>

#include "morvel/audio/fftw_reference_test_util.h"

namespace morvel::tensor_fft {
namespace {

namespace pt = platform::tensor;
using test::cd;

struct FftCase {
    size_t n;
    int64_t batch;
    bool inverse;
};

std::string case_name(testing::TestParamInfo<FftCase> const& info) {
    return fmt::format("n{}_b{}_{}", info.param.n, info.param.batch,
                       info.param.inverse ? "inverse" : "forward");
}

std::vector<FftCase> all_cases() {
    std::vector<FftCase> cases;
    for (size_t n : {1, 2, 6, 7, 8, 12, 14, 21, 24, 35, 400, 512, 1000})
        for (int64_t b : {1, 3})
            for (bool inv : {false, true}) cases.push_back({n, b, inv});
    return cases;
}

class ComplexFftMatchesFftw : public testing::TestWithParam<FftCase> {};

TEST_P(ComplexFftMatchesFftw, Table) {
    auto const& c = GetParam();
    auto const values = test::random_floats(size_t(c.batch) * c.n * 2, unsigned(c.n * 7 + c.batch));
    Tensor const x = pt::from_vector<float>(values, {c.batch, int64_t(c.n), 2});
    std::vector<float> const got = fft_c2c_1d(x, std::nullopt, -2, c.inverse).to_vector<float>();
    std::vector<double> ref;
    for (int64_t b = 0; b < c.batch; ++b) {
        std::vector<cd> row(c.n);
        for (size_t j = 0; j < c.n; ++j) row[j] = {values[(b * c.n + j) * 2], values[(b * c.n + j) * 2 + 1]};
        for (cd v : test::fftw_c2c(row, c.inverse)) {
            ref.push_back(v.real());
            ref.push_back(v.imag());
        }
    }
    EXPECT_LE(test::relative_error(got, ref), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(All, ComplexFftMatchesFftw, testing::ValuesIn(all_cases()), case_name);

class RealFftMatchesFftw : public testing::TestWithParam<FftCase> {};

TEST_P(RealFftMatchesFftw, Table) {
    auto const& c = GetParam();
    auto const values = test::random_floats(size_t(c.batch) * c.n, unsigned(c.n * 13 + c.batch));
    Tensor const x = pt::from_vector<float>(values, {c.batch, int64_t(c.n)});
    Tensor const y = rfft_batched(x);
    ASSERT_EQ(y.shape(), (pt::Shape{c.batch, int64_t(c.n / 2 + 1), 2}));
    std::vector<float> const got = y.to_vector<float>();
    std::vector<double> ref;
    for (int64_t b = 0; b < c.batch; ++b) {
        std::vector<double> row(values.begin() + b * c.n, values.begin() + (b + 1) * c.n);
        for (cd v : test::fftw_r2c(row)) {
            ref.push_back(v.real());
            ref.push_back(v.imag());
        }
    }
    EXPECT_LE(test::relative_error(got, ref), 1e-4);
    // For an even n, bins 0 and n/2 are built real (odd lengths through the chirp transform
    // carry rounding noise there).
    size_t const K = c.n / 2 + 1;
    for (int64_t b = 0; c.n % 2 == 0 && b < c.batch; ++b) {
        EXPECT_EQ(got[size_t(b) * K * 2 + 1], 0.0f);
        EXPECT_EQ(got[(size_t(b) * K + K - 1) * 2 + 1], 0.0f);
    }
}

// The real transform is forward only: one row per (n, batch).
std::vector<FftCase> real_cases() {
    std::vector<FftCase> cases;
    for (size_t n : {1, 2, 4, 5, 6, 7, 8, 9, 12, 14, 15, 21, 24, 35, 400, 512, 1000})
        for (int64_t b : {1, 3}) cases.push_back({n, b, false});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(All, RealFftMatchesFftw, testing::ValuesIn(real_cases()), case_name);

TEST(TensorFft, SmallLengthsByHand) {
    Tensor const x = pt::from_vector<float>({3, 1, 5, -2}, {1, 2, 2});
    EXPECT_EQ(fft_c2c_1d(x, std::nullopt, 1, false).to_vector<float>(), (std::vector<float>{8, -1, -2, 3}));
    Tensor const one = pt::from_vector<float>({0.25f, -4}, {1, 1, 2});
    EXPECT_EQ(fft_c2c_1d(one, std::nullopt, -2, true).to_vector<float>(), (std::vector<float>{0.25f, -4}));
    Tensor const r4 = pt::from_vector<float>({1, 2, 3, 5}, {1, 4});
    // X0 = 11, X1 = (x0 - x2, x3 - x1) = (-2, 3), X2 = x0 - x1 + x2 - x3 = -3.
    EXPECT_EQ(rfft_batched(r4).to_vector<float>(), (std::vector<float>{11, 0, -2, 3, -3, 0}));
}

TEST(TensorFft, LengthArgumentCutsOrExtends) {
    auto const values = test::random_floats(3 * 10 * 2, 5);
    Tensor const x = pt::from_vector<float>(values, {3, 10, 2});
    Tensor const cut = fft_c2c_1d(x, 8, -2, false);
    Tensor const direct = fft_c2c_1d(pt::slice(x, 1, 0, 8), std::nullopt, -2, false);
    EXPECT_EQ(cut.to_vector<float>(), direct.to_vector<float>());
    Tensor const longer = fft_c2c_1d(x, 16, -2, false);
    Tensor const padded = fft_c2c_1d(pt::pad_axis(x, 1, 0, 6), std::nullopt, -2, false);
    EXPECT_EQ(longer.shape(), (pt::Shape{3, 16, 2}));
    EXPECT_EQ(longer.to_vector<float>(), padded.to_vector<float>());
}

TEST(TensorFft, ForwardThenInverseRoundTrips) {
    for (size_t n : {8, 12, 400, 7, 14, 35}) {
        auto const values = test::random_floats(3 * n * 2, unsigned(n));
        Tensor const x = pt::from_vector<float>(values, {3, int64_t(n), 2});
        Tensor const back = fft_c2c_1d(fft_c2c_1d(x, std::nullopt, -2, false), std::nullopt, -2, true);
        EXPECT_LE(pt::max_abs_diff(back, x), 1e-5) << "n = " << n;
    }
}

TEST(TensorFft, PlansAreBuiltOncePerLengthAndDirection) {
    Tensor const x = pt::from_vector<float>(test::random_floats(2 * 128 * 2, 1), {2, 128, 2});
    fft_c2c_1d(x, std::nullopt, -2, false);
    size_t const plans = plan_cache_counts(Dtype::f32).plans;
    fft_c2c_1d(x, std::nullopt, -2, false);
    EXPECT_EQ(plan_cache_counts(Dtype::f32).plans, plans);
    fft_c2c_1d(x, std::nullopt, -2, true);
    EXPECT_EQ(plan_cache_counts(Dtype::f32).plans, plans + 1);
}

TEST(TensorFft, PlanShapes) {
    FftPlan1DB const p8 = FftPlan1DB::make(8, false, Dtype::f32, Device{});
    ASSERT_TRUE(p8.stage_twiddles);
    EXPECT_EQ(p8.stage_twiddles->size(), 3u);
    EXPECT_FALSE(p8.bluestein_spectrum);
    ASSERT_TRUE(p8.real_twiddles_forward);
    EXPECT_EQ(p8.real_twiddles_forward->shape(), (pt::Shape{1, 2}));
    FftPlan1DB const p7 = FftPlan1DB::make(7, false, Dtype::f32, Device{});
    EXPECT_EQ(p7.m, 16u);
    EXPECT_FALSE(p7.real_twiddles_forward);
    FftPlan1DB const p14 = FftPlan1DB::make(14, true, Dtype::f32, Device{});
    EXPECT_EQ(p14.m, 32u);
    ASSERT_TRUE(p14.bluestein_spectrum);
    EXPECT_EQ(p14.bluestein_spectrum->shape(), (pt::Shape{1, 32, 2}));
    EXPECT_EQ(FftPlan1DB::make(1, false, Dtype::f32, Device{}).stage_twiddles->size(), 0u);
    auto [fwd400, inv400] = compute_real_twiddles(400, Dtype::f32);
    EXPECT_EQ(fwd400->shape(), (pt::Shape{99, 2}));
    EXPECT_FALSE(compute_real_twiddles(5, Dtype::f32).first);
    EXPECT_EQ(compute_real_twiddles(6, Dtype::f32).first->shape(), (pt::Shape{1, 2}));
}

TEST(TensorFft, BluesteinCacheIsFilledOnceAndReused) {
    auto const values = test::random_floats(3 * 11 * 2, 11);
    Tensor const x = pt::from_vector<float>(values, {3, 11, 2});
    Tensor const first = fft_c2c_1d_bluestein(x, 11, false);
    EXPECT_TRUE(bfft_cache_contains(11, 32, false));
    EXPECT_FALSE(bfft_cache_contains(11, 32, true));
    Tensor const second = fft_c2c_1d_bluestein(x, 11, false);
    EXPECT_EQ(first.to_vector<float>(), second.to_vector<float>());
}

TEST(TensorFft, PlainAndCachedRecursionAgree) {
    for (size_t n : {6, 12, 24, 35, 400}) {
        Tensor const x =
            pt::from_vector<float>(test::random_floats(3 * n * 2, unsigned(n + 1)), {3, int64_t(n), 2});
        FftPlanCache1D cache;
        Tensor const cached = fft_c2c_1d_recursive_cached(x, n, false, cache);
        Tensor const plain = fft_c2c_1d_recursive(x, n);
        EXPECT_LE(pt::max_abs_diff(cached, plain), 1e-6) << "n = " << n;
    }
}

TEST(TensorFft, HalfPrecisionInstanceHasItsOwnPlanCache) {
    Tensor const x =
        pt::astype(pt::from_vector<float>(test::random_floats(1 * 16 * 2, 3), {1, 16, 2}), Dtype::f16);
    Tensor const y = fft_c2c_1d(x, std::nullopt, -2, false);
    EXPECT_EQ(y.dtype(), Dtype::f16);
    EXPECT_TRUE(plan_cache_counts(Dtype::f16).exists);
    Tensor const ref = fft_c2c_1d(pt::astype(x, Dtype::f32), std::nullopt, -2, false);
    EXPECT_LE(pt::max_abs_diff(pt::astype(y, Dtype::f32), ref), 0.05);
}

using TensorFftDeathTest = testing::Test;

TEST_F(TensorFftDeathTest, WrongAxisOrLayoutIsFatal) {
    Tensor const x = pt::zeros({1, 4, 2});
    EXPECT_DEATH(fft_c2c_1d(x, std::nullopt, 2, false), "axis must be last-1");
    EXPECT_DEATH(fft_c2c_1d(x, std::nullopt, -1, false), "axis must be last-1");
    EXPECT_DEATH(fft_c2c_1d(pt::zeros({1, 4, 3}), std::nullopt, -2, false), "last dim must be 2");
}

}  // namespace
}  // namespace morvel::tensor_fft
