#include "platform/media/resample.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace platform::media {
namespace {

std::vector<float> sine(double hz, double rate, size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = float(0.5 * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

// Rising zero crossings per second, away from the edges.
double frequency(std::vector<float> const& x, double rate) {
    size_t first = 0, last = 0, count = 0;
    for (size_t i = x.size() / 10; i + 1 < x.size() * 9 / 10; ++i)
        if (x[i] <= 0 && x[i + 1] > 0) {
            if (!count) first = i;
            last = i;
            ++count;
        }
    return count > 1 ? double(count - 1) * rate / double(last - first) : 0.0;
}

TEST(ResampleMono, RatesLengthAndPitch) {
    struct Case {
        std::uint32_t from, to;
    };
    for (auto c : {Case{44100, 16000}, Case{8000, 16000}, Case{48000, 24000}, Case{16000, 44100}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        auto in = sine(440.0, c.from, c.from * 2);  // 2 s
        auto out = resample_mono(in, c.from, c.to);
        ASSERT_TRUE(out) << out.error();
        EXPECT_NEAR(double(out->size()), 2.0 * c.to, 2.0);
        EXPECT_NEAR(frequency(*out, c.to), 440.0, 1.0);
        // Frame k lies at input time k / to: the filter delay is flushed out, not shifted in.
        size_t k = out->size() / 2;
        EXPECT_NEAR((*out)[k], 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * double(k) / c.to), 0.02);
    }
}

TEST(ResampleMono, EqualRatesEmptyInputAndBadRates) {
    auto in = sine(100.0, 16000, 1000);
    auto same = resample_mono(in, 16000, 16000);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, in);
    auto empty = resample_mono({}, 44100, 16000);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    auto zero = resample_mono(in, 0, 16000);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "cannot resample from 0 Hz to 16000 Hz");
    auto huge = resample_mono(in, 16000, 4000000000u);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "cannot resample from 16000 Hz to 4000000000 Hz");
}

}  // namespace
}  // namespace platform::media
