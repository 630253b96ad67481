#pragma once

#include <atomic>
#include <chrono>
#include <memory>

// Time for fades and delayed performs. The GTK host runs on the steady clock; the headless host
// (tests) on a manual clock that only moves when told.
namespace platform::ui {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary origin.
    virtual double now() const = 0;
};

class SteadyClock final : public Clock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

// Thread: any thread.
class ManualClock final : public Clock {
public:
    double now() const override { return m_now.load(); }
    void set(double seconds) { m_now.store(seconds); }
    void advance(double seconds) { m_now.store(m_now.load() + seconds); }

private:
    std::atomic<double> m_now{0};
};

// The clock that transactions stamp fades with and that drawing reads: the steady clock unless a
// host installs another (the headless host installs its manual clock). Main thread.
Clock& animation_clock();
void set_animation_clock(std::shared_ptr<Clock> clock);

}  // namespace platform::ui
