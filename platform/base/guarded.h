#pragma once

#include <mutex>
#include <utility>

namespace platform {

// A value reachable only under its mutex. Never call out (callbacks, events, child processes,
// model calls) from inside with_lock.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    // Runs fn(T&) with the lock held and returns what fn returns.
    template <class Fn>
    decltype(auto) with_lock(Fn&& fn) {
        std::lock_guard lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }
    template <class Fn>
    decltype(auto) with_lock(Fn&& fn) const {
        std::lock_guard lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

}  // namespace platform
