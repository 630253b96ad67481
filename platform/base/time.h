#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/base/result.h"

namespace platform {

// Milliseconds since the Unix epoch by the system clock; 0 for a clock set before 1970.
inline std::uint64_t unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Time since the Unix epoch by the system clock, or why there is none: the callers that name files
// after the time refuse a clock set before 1970 with their own message around this reason.
inline Result<std::chrono::nanoseconds> since_unix_epoch() {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    if (since.count() < 0) return fail("system clock reads before the Unix epoch");
    return since;
}

// Milliseconds since the Unix epoch, or the reason of since_unix_epoch().
inline Result<std::uint64_t> unix_ms_checked() {
    auto since = TRY(since_unix_epoch());
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The number of frames in `ms` milliseconds at `rate` frames per second, rounded down; saturates
// at the largest count instead of wrapping.
inline std::uint64_t ms_to_frames(std::uint64_t ms, std::uint32_t rate) {
    unsigned __int128 frames = static_cast<unsigned __int128>(ms) * rate / 1000;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return frames > kMax ? kMax : static_cast<std::uint64_t>(frames);
}

}  // namespace platform
