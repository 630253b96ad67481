#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/capture/frame_ring.h"

namespace platform::capture {

inline std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The tick loop shared by the screen sources: ticks an absolute 1/fps clock, skips and counts
// ticks that come a whole period late or find the ring full, and calls grab(slot, tick) for the
// rest. grab answers false to end the stream (after setting its reason on the ring).
// Thread: run() on the source's own thread; stop() from the owner.
class ScreenClock {
public:
    ScreenClock(FrameRing& ring, int fps) : m_ring(ring), m_period_ns(1000000000LL / fps) {}

    std::int64_t start_ns() const { return m_start_ns; }
    void set_start(std::int64_t ns) { m_start_ns = ns; }
    void request_stop() { m_stop = true; }
    bool stopping() const { return m_stop.load(); }

    void run(std::function<bool(int slot, std::int64_t tick)> const& grab) {
        std::int64_t tick = 0;
        while (!m_stop) {
            std::int64_t const due = m_start_ns + tick * m_period_ns;
            timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            if (m_stop) break;
            std::int64_t const late = monotonic_ns() - due;
            if (late >= m_period_ns) {
                std::int64_t const missed = late / m_period_ns;
                m_ring.count_dropped(missed);
                tick += missed;
                continue;
            }
            int slot = m_ring.acquire();
            if (slot < 0) {
                m_ring.count_dropped(1);
            } else {
                if (!grab(slot, tick)) return;
                m_ring.publish(slot, tick, due);
            }
            ++tick;
        }
        m_ring.close(kStopReason);
    }

    static constexpr char kStopReason[] = "stopped";

private:
    FrameRing& m_ring;
    std::int64_t const m_period_ns;
    std::int64_t m_start_ns = 0;
    std::atomic<bool> m_stop{false};
};

}  // namespace platform::capture
