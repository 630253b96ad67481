#include "platform/base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

TEST(MsToFrames, RoundsDownAndSaturates) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(ms_to_frames(0, 48000), 0u);
    EXPECT_EQ(ms_to_frames(1000, 48000), 48000u);
    EXPECT_EQ(ms_to_frames(1, 44100), 44u);
    EXPECT_EQ(ms_to_frames(kMax / 1000, 1000), kMax / 1000);
    // ms * rate passes 2^64: the count is still exact, and at the end it stops at the largest one.
    EXPECT_EQ(ms_to_frames(kMax / 1000, 48000), static_cast<std::uint64_t>(static_cast<unsigned __int128>(kMax / 1000) * 48000 / 1000));
    EXPECT_EQ(ms_to_frames(kMax, 48000), kMax);
}

TEST(UnixMs, IsAfterThisCodeWasWritten) { EXPECT_GT(unix_ms(), 1'700'000'000'000u); }

}  // namespace
}  // namespace platform
