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
// With `by_grab_time`, a picture goes on the tick nearest the middle of its grab rather than on
// the tick that asked for it: on a loaded machine a grab can start most of a period late and
// take a while, and its picture is of that moment (the ticks passed over count as dropped).
// Thread: run() on the source's own thread; stop() from the owner.
class ScreenClock {
public:
    ScreenClock(FrameRing& ring, int fps, bool by_grab_time = false)
        : m_ring(ring), m_period_ns(1000000000LL / fps), m_by_grab_time(by_grab_time) {}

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
            std::int64_t const woke = monotonic_ns();
            std::int64_t const late = woke - due;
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
                if (m_by_grab_time) {
                    std::int64_t const taken = woke + (monotonic_ns() - woke) / 2;
                    std::int64_t const nearest = (taken - m_start_ns + m_period_ns / 2) / m_period_ns;
                    if (nearest > tick) {
                        m_ring.count_dropped(nearest - tick);
                        tick = nearest;
                    }
                }
                m_ring.publish(slot, tick, m_start_ns + tick * m_period_ns);
            }
            ++tick;
        }
        m_ring.close(kStopReason);
    }

    static constexpr char kStopReason[] = "stopped";

private:
    FrameRing& m_ring;
    std::int64_t const m_period_ns;
    bool const m_by_grab_time;
    std::int64_t m_start_ns = 0;
    std::atomic<bool> m_stop{false};
};

}  // namespace platform::capture
