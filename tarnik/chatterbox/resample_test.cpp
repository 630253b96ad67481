#include "tarnik/chatterbox/resample.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tarnik/chatterbox/testing/golden.h"

namespace tarnik::chatterbox {
namespace {

namespace tn = platform::tensor;
using testing::golden;

struct RateCase {
    int64_t src, dst;
    int k;  // the golden script's signal index
};

TEST(ChatterboxResample, MatchesScipyResamplePoly) {
    std::vector<RateCase> const rates = {{24000, 16000, 0}, {16000, 24000, 1}, {44100, 24000, 2}, {48000, 16000, 3},
                                         {44100, 16000, 4}};
    int checked = 0;
    for (RateCase const& r : rates) {
        int64_t const g = std::gcd(r.src, r.dst);
        std::vector<int64_t> lengths = {1, 2, 7, 1000};
        if (r.src == 44100) lengths.push_back(4410);
        for (int64_t n : lengths) {
            std::vector<double> x = testing::test_signal(n, r.k);
            for (double& v : x) v += 0.5;
            for (auto [pad_name, pad] : {std::pair{"constant", PadMode::constant(0.0)}, std::pair{"edge", PadMode::edge()}}) {
                std::string const name = fmt::format("rs_{}_{}_{}_{}", pad_name, r.src, r.dst, n);
                std::vector<float> ref = golden(name).to_vector<float>();
                std::vector<double> ours = resamplePoly1d(x, r.dst / g, r.src / g, KaiserWindow{5.0}, pad);
                ASSERT_EQ(ours.size(), ref.size()) << name;
                double peak = 0;
                for (float v : ref) peak = std::max(peak, std::fabs(double(v)));
                for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], ref[i], 1e-6 * peak) << name << " at " << i;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 44);
}

TEST(ChatterboxResample, LengthsAndShortcuts) {
    std::vector<double> const second(24000, 0.25);
    EXPECT_EQ(resamplePoly1d(second, 2, 3, {}, PadMode::edge()).size(), 16000u);
    EXPECT_EQ(resamplePoly1d(std::vector<double>(16000, 0.25), 3, 2, {}, PadMode::edge()).size(), 24000u);
    EXPECT_TRUE(resamplePoly1d({}, 2, 3, {}, PadMode::edge()).empty());
    std::vector<double> const x = {1, -2, 3};
    EXPECT_EQ(resamplePoly1d(x, 4, 4, {}, PadMode::constant()), x);
    // Edge padding keeps a constant signal level up to the ends (within the filter's ripple); zero
    // padding lets it sag there.
    auto edge = resamplePoly1d(second, 2, 3, {}, PadMode::edge());
    EXPECT_NEAR(edge.front(), 0.25, 1e-4);
    EXPECT_NEAR(edge.back(), 0.25, 1e-4);
    auto zero = resamplePoly1d(second, 2, 3, {}, PadMode::constant());
    EXPECT_LT(zero.front(), 0.22);
}

TEST(ChatterboxResample, KaiserFirwinAndBessel) {
    for (auto [m, beta] : std::vector<std::pair<int64_t, double>>{{1, 5.0}, {8, 5.0}, {61, 5.0}, {9, 0.0}, {64, 14.0}}) {
        std::vector<float> ref = golden(fmt::format("kaiser_{}_{}", m, int(beta))).to_vector<float>();
        std::vector<double> w = kaiserWindow(m, beta);
        ASSERT_EQ(w.size(), ref.size());
        for (size_t i = 0; i < w.size(); ++i) {
            EXPECT_NEAR(w[i], ref[i], 1e-6 * std::max(1e-3, double(ref[i]))) << m << " " << beta << " " << i;
            EXPECT_NEAR(w[i], w[w.size() - 1 - i], 1e-15);
        }
    }
    for (auto [taps, cutoff] : std::vector<std::pair<int64_t, double>>{{61, 1.0 / 3.0}, {5, 0.5}}) {
        std::vector<float> ref = golden(fmt::format("firwin_{}", taps)).to_vector<float>();
        std::vector<double> h = firwinLowpass(taps, cutoff, KaiserWindow{5.0});
        ASSERT_EQ(h.size(), ref.size());
        for (size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], ref[i], 1e-6) << taps << " " << i;
        EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-12);
    }
    // The polynomial approximations against the power series of I0 (sum of (x/2)^2k / k!^2).
    for (double x : {0.0, 0.5, 3.7, 3.75, 5.0, 14.0, -2.0}) {
        double series = 0, term = 1;
        for (int k = 1; k < 200; ++k) {
            series += term;
            term *= (x / 2) * (x / 2) / (double(k) * double(k));
        }
        EXPECT_NEAR(besselI0(x) / series, 1.0, 3e-7) << x;
    }
}

TEST(ChatterboxResample, ResampleAudioTensor) {
    Tensor two_d = tn::ones({1, 480});
    auto same = s3gen_resampleAudio(two_d, 24000, 24000);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->shape(), two_d.shape());  // equal rates: the input itself
    EXPECT_EQ(same->storage(), two_d.storage());
    auto down = s3gen_resampleAudio(tn::astype(two_d, tn::Dtype::f16), 24000, 16000);
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(down->shape(), (tn::Shape{320}));
    EXPECT_EQ(down->dtype(), tn::Dtype::f32);
    EXPECT_NEAR(down->to_vector<float>()[160], 1.0f, 1e-3);
    auto bad = s3gen_resampleAudio(two_d, 0, 16000);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "cannot resample audio from 0 Hz to 16000 Hz");
}

}  // namespace
}  // namespace tarnik::chatterbox
