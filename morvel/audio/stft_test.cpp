#include "morvel/audio/stft.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "morvel/audio/fftw_reference_test_util.h"

namespace morvel::tensor_audio {
namespace {

namespace pt = platform::tensor;
using test::cd;

// The centred, reflect-padded, Hann-windowed one-sided STFT in double precision through FFTW.
std::vector<double> reference_stft(std::vector<float> const& x, size_t n_fft, size_t hop,
                                   std::vector<float> const& window, bool onesided) {
    int64_t const L = int64_t(x.size()), p = int64_t(n_fft / 2);
    std::vector<double> padded;
    for (int64_t k = p; k >= 1; --k) padded.push_back(x[size_t(k)]);
    padded.insert(padded.end(), x.begin(), x.end());
    for (int64_t k = L - 2; k >= L - p - 1; --k) padded.push_back(x[size_t(k)]);
    size_t const F = (padded.size() - n_fft) / hop + 1;
    std::vector<double> out;
    for (size_t f = 0; f < F; ++f) {
        std::vector<double> frame(n_fft);
        for (size_t j = 0; j < n_fft; ++j) frame[j] = padded[f * hop + j] * double(window[j]);
        std::vector<cd> bins;
        if (onesided) {
            bins = test::fftw_r2c(frame);
        } else {
            std::vector<cd> c(frame.begin(), frame.end());
            bins = test::fftw_c2c(c, false);
        }
        for (cd v : bins) {
            out.push_back(v.real());
            out.push_back(v.imag());
        }
    }
    return out;
}

class StftMatchesFftw : public testing::TestWithParam<size_t> {};

TEST_P(StftMatchesFftw, HannReflectCentred) {
    size_t const n_fft = GetParam();
    size_t const hop = std::max<size_t>(1, n_fft / 4);
    auto const x = test::random_floats(2000, unsigned(n_fft));
    Tensor const window = create_hanning_window(n_fft, Device{});
    for (bool onesided : {true, false}) {
        StftArgs args{.n_fft = n_fft, .hop_length = hop, .window = window, .onesided = onesided};
        auto r = stft(pt::from_vector<float>(x), args);
        ASSERT_TRUE(r.spectrum) << r.error->to_string();
        size_t const K = onesided ? n_fft / 2 + 1 : n_fft;
        size_t const F = (2000 + 2 * (n_fft / 2) - n_fft) / hop + 1;
        EXPECT_EQ(r.spectrum->shape(), (pt::Shape{1, int64_t(F), int64_t(2 * K)}));
        auto const ref = reference_stft(x, n_fft, hop, window.to_vector<float>(), onesided);
        EXPECT_LE(test::relative_error(r.spectrum->to_vector<float>(), ref), 1e-4) << "onesided " << onesided;
    }
}

INSTANTIATE_TEST_SUITE_P(All, StftMatchesFftw,
                         testing::Values(2, 6, 7, 8, 12, 14, 21, 24, 35, 400, 512, 1000),
                         [](auto const& i) { return fmt::format("n{}", i.param); });

struct PadCase {
    char const* name;
    std::vector<float> x;
    size_t n_fft;
    std::string mode;
    std::vector<float> expected;
};

class CenterSignal : public testing::TestWithParam<PadCase> {};

TEST_P(CenterSignal, Table) {
    auto const& c = GetParam();
    Tensor const y = center_signal_tensor(pt::from_vector<float>(c.x), c.n_fft, c.mode, Device{});
    EXPECT_EQ(y.to_vector<float>(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, CenterSignal,
    testing::Values(PadCase{"reflect", {1, 2, 3, 4, 5}, 4, "reflect", {3, 2, 1, 2, 3, 4, 5, 4, 3}},
                    PadCase{"replicate", {1, 2, 3, 4, 5}, 4, "replicate", {1, 1, 1, 2, 3, 4, 5, 5, 5}},
                    PadCase{"circular", {1, 2, 3, 4, 5}, 4, "circular", {4, 5, 1, 2, 3, 4, 5, 1, 2}},
                    PadCase{"constant", {1, 2, 3, 4, 5}, 4, "constant", {0, 0, 1, 2, 3, 4, 5, 0, 0}},
                    PadCase{
                        "linear_ramp", {1, 2, 3, 4, 5}, 4, "linear_ramp", {0, 0.5, 1, 2, 3, 4, 5, 5, 2.5}},
                    PadCase{"circular_wraps_twice", {1, 2}, 6, "circular", {2, 1, 2, 1, 2, 1, 2, 1}},
                    PadCase{"reflect_short_signal_zeros", {1, 2}, 4, "reflect", {0, 0, 1, 2, 0, 0}},
                    PadCase{"symmetric_zeros", {1, 2, 3, 4, 5}, 4, "symmetric", {0, 0, 1, 2, 3, 4, 5, 0, 0}},
                    PadCase{"other_text_zeros", {1, 2, 3, 4, 5}, 4, "Reflect", {0, 0, 1, 2, 3, 4, 5, 0, 0}}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(Stft, DefaultsAndThirtySecondShape) {
    auto r = stft(pt::zeros({480000}), StftArgs{.n_fft = 400, .hop_length = 160});
    ASSERT_TRUE(r.spectrum);
    EXPECT_EQ(r.spectrum->shape(), (pt::Shape{1, 3001, 402}));
    // No hop given: n_fft / 4.
    auto d = stft(pt::zeros({1000}), StftArgs{.n_fft = 400});
    EXPECT_EQ(d.spectrum->shape(), (pt::Shape{1, 11, 402}));
}

TEST(Stft, UnsupportedPadModeWarnsAndPadsWithZeros) {
    testing::internal::CaptureStdout();
    auto r = stft(pt::from_vector<float>({1, 2, 3, 4, 5}),
                  StftArgs{.n_fft = 4, .hop_length = 1, .pad_mode = "zero"});
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Warning: padding mode 'zero' not supported, using 'constant'\n");
    ASSERT_TRUE(r.spectrum);
    // The first frame is [0, 0, 1, 2]: bin 0 = 3.
    EXPECT_FLOAT_EQ(r.spectrum->to_vector<float>()[0], 3.0f);
}

TEST(Stft, WindowLengthMismatch) {
    auto r = stft(pt::zeros({1000}), StftArgs{.n_fft = 400, .window = pt::ones({512})});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->to_string(), "WindowLengthMismatch { expected: 400, actual: 512 }");
}

TEST(Stft, ShortOrLongWindowsAndUncentredShortSignal) {
    Tensor const frames = pt::ones({2, 400});
    Tensor const short_w = apply_window_tensor(frames, pt::ones({300}), 300);
    auto v = short_w.to_vector<float>();
    EXPECT_EQ(v[49], 0.0f);
    EXPECT_EQ(v[50], 1.0f);
    EXPECT_EQ(v[349], 1.0f);
    EXPECT_EQ(v[350], 0.0f);
    Tensor const long_w = apply_window_tensor(frames, pt::arange(0.0, 401.0, 1.0, pt::Dtype::f32), 401);
    EXPECT_EQ(long_w.to_vector<float>()[399], 399.0f);
    Tensor const one = extract_frames_tensor(pt::ones({100}), 400, 160);
    EXPECT_EQ(one.shape(), (pt::Shape{1, 400}));
    EXPECT_EQ(one.to_vector<float>()[99], 1.0f);
    EXPECT_EQ(one.to_vector<float>()[100], 0.0f);
}

TEST(Stft, NormaliseScalesByInverseRootN) {
    auto const x = test::random_floats(1000, 9);
    auto a = stft(pt::from_vector<float>(x), StftArgs{.n_fft = 400, .hop_length = 160});
    auto b = stft(pt::from_vector<float>(x), StftArgs{.n_fft = 400, .hop_length = 160, .normalized = true});
    EXPECT_LE(pt::max_abs_diff(*a.spectrum * 0.05, *b.spectrum), 1e-5);
}

TEST(HanningWindow, PeriodicForm) {
    auto const w4 = create_hanning_window(4, Device{}).to_vector<float>();
    ASSERT_EQ(w4.size(), 4u);
    EXPECT_NEAR(w4[0], 0.0f, 1e-7);
    EXPECT_NEAR(w4[1], 0.5f, 1e-7);
    EXPECT_NEAR(w4[2], 1.0f, 1e-7);
    EXPECT_NEAR(w4[3], 0.5f, 1e-7);
    EXPECT_EQ(create_hanning_window(1, Device{}).to_vector<float>(), std::vector<float>{1.0f});
    EXPECT_EQ(create_hanning_window(0, Device{}).size(), 0);
}

}  // namespace
}  // namespace morvel::tensor_audio
