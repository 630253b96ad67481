#pragma once

#include <cstddef>
#include <vector>

namespace platform::audio::testing {

// The frequency of a tone in channel 0 of interleaved samples: rising crossings per second between
// the first and the last, with hysteresis (a crossing counts once the signal has gone below
// -hysteresis and then above +hysteresis), so a codec's quiet start and end add none.
inline double tone_frequency(std::vector<float> const& s, int channels, double rate, float hysteresis) {
    std::size_t n = s.size() / channels, first = 0, last = 0;
    int crossings = 0;
    bool low = false;
    for (std::size_t i = 0; i < n; ++i) {
        float v = s[i * channels];
        if (v < -hysteresis) low = true;
        if (low && v > hysteresis) {
            low = false;
            if (crossings++ == 0) first = i;
            last = i;
        }
    }
    return crossings > 1 ? (crossings - 1) * rate / static_cast<double>(last - first) : 0.0;
}

}  // namespace platform::audio::testing
