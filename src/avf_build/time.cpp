#include "src/avf_build/time.h"

#include <cmath>
#include <cstdint>
#include <numeric>

namespace fendra::avf_build {

using platform::media::MediaTime;

platform::Result<MediaTime> frame_duration_for_fps(double fps) {
    if (!std::isfinite(fps) || !(fps > 0)) return platform::fail("invalid export frame rate: {}", fps);
    struct Family {
        double rate;
        std::int32_t timescale;
    };
    static constexpr Family kFamily[] = {
        {23.976023976, 24000}, {29.97002997, 30000}, {59.94005994, 60000}, {119.88011988, 120000}};
    for (auto const& f : kFamily)
        if (std::abs(fps - f.rate) < 0.001) return MediaTime{1001, f.timescale};
    double const whole = std::round(fps);
    // A rate that rounds to 0 is no whole rate (it would give a timescale of 0): it takes the
    // fraction path and fails there.
    if (whole >= 1 && std::abs(fps - whole) < 0.000001) {
        if (whole > 2147483647.0) return platform::fail("export frame rate timescale overflow for fps {}", fps);
        return MediaTime{1, static_cast<std::int32_t>(whole)};
    }
    double const scaled = std::round(fps * 1000000.0);
    if (!(scaled >= 1)) return platform::fail("invalid export frame rate numerator: {}", fps);
    if (scaled >= 9.2e18) return platform::fail("export frame rate timescale overflow for fps {}", fps);
    auto const a = static_cast<std::int64_t>(scaled);
    std::int64_t const g = std::max<std::int64_t>(std::gcd(a, std::int64_t{1000000}), 1);
    if (a / g >= (std::int64_t{1} << 31)) return platform::fail("export frame rate timescale overflow for fps {}", fps);
    return MediaTime{1000000 / g, static_cast<std::int32_t>(a / g)};
}

}  // namespace fendra::avf_build
