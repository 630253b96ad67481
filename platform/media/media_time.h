#pragma once

#include <cmath>
#include <cstdint>

// Exact media times for compositions and exports: a count of 1/timescale seconds. Graph times are
// whole milliseconds (timescale 1000); frame durations are exact rationals (1001/30000).
namespace platform::media {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1000;  // above 0 for a valid time

    static MediaTime from_ms(std::int64_t ms) { return MediaTime{ms, 1000}; }
    bool valid() const { return timescale > 0; }
    double seconds() const { return valid() ? static_cast<double>(value) / timescale : 0.0; }
    double ms() const { return seconds() * 1000.0; }
    bool operator==(MediaTime const&) const = default;
};

struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;
    double start_ms() const { return start.ms(); }
    double end_ms() const { return start.ms() + duration.ms(); }
    bool operator==(MediaTimeRange const&) const = default;
};

}  // namespace platform::media
