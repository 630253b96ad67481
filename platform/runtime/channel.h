#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/runtime.h"

namespace platform::runtime {

// An unbounded many-to-many channel. Copies of a Channel are handles on the same queue.
// Values are received in send order; after close() the queued values can still be received,
// then every receive yields nothing.
//
// Thread: every member may be called from any thread. A task waiting in co_await recv() is
// resumed on an async worker of the runtime it was created with.
template <class T>
class Channel {
    struct Waiter {
        std::coroutine_handle<> handle;
        std::optional<T>* slot;
    };
    struct State {
        explicit State(Runtime& r) : runtime(r) {}
        Runtime& runtime;
        std::mutex mutex;  // guards everything below
        std::condition_variable cv;
        std::deque<T> queue;
        std::deque<Waiter> waiters;
        bool closed = false;
    };

public:
    explicit Channel(Runtime& runtime = Runtime::shared()) : m_state(std::make_shared<State>(runtime)) {}

    // Queues a value; false (and the value dropped) when the channel is closed.
    bool send(T value) const {
        std::unique_lock lock(m_state->mutex);
        if (m_state->closed) return false;
        if (!m_state->waiters.empty()) {
            Waiter waiter = m_state->waiters.front();
            m_state->waiters.pop_front();
            waiter.slot->emplace(std::move(value));
            lock.unlock();
            m_state->runtime.resume_later(waiter.handle);
            return true;
        }
        m_state->queue.push_back(std::move(value));
        lock.unlock();
        m_state->cv.notify_one();
        return true;
    }

    // Ends the channel: waiting receivers get nothing once the queue is empty.
    void close() const {
        std::deque<Waiter> waiters;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
            waiters.swap(m_state->waiters);
        }
        m_state->cv.notify_all();
        for (auto& waiter : waiters) m_state->runtime.resume_later(waiter.handle);
    }

    // The next value without waiting, or nothing.
    std::optional<T> try_recv() const {
        std::lock_guard lock(m_state->mutex);
        if (m_state->queue.empty()) return std::nullopt;
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }

    // Blocks the calling thread until a value arrives or the channel is closed and empty.
    std::optional<T> recv_blocking() const {
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait(lock, [&] { return m_state->closed || !m_state->queue.empty(); });
        if (m_state->queue.empty()) return std::nullopt;
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }

    // As recv_blocking() with a time limit; nothing when it passed without a value.
    std::optional<T> recv_blocking_for(std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait_for(lock, timeout, [&] { return m_state->closed || !m_state->queue.empty(); });
        if (m_state->queue.empty()) return std::nullopt;
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }

    class RecvAwaitable {
    public:
        explicit RecvAwaitable(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        bool await_ready() {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->queue.empty()) {
                m_value.emplace(std::move(m_state->queue.front()));
                m_state->queue.pop_front();
                return true;
            }
            return m_state->closed;
        }
        bool await_suspend(std::coroutine_handle<> awaiting) {
            std::lock_guard lock(m_state->mutex);
            // A value or the close may have come between await_ready and here.
            if (!m_state->queue.empty()) {
                m_value.emplace(std::move(m_state->queue.front()));
                m_state->queue.pop_front();
                return false;
            }
            if (m_state->closed) return false;
            m_state->waiters.push_back(Waiter{awaiting, &m_value});
            return true;
        }
        std::optional<T> await_resume() { return std::move(m_value); }

    private:
        std::shared_ptr<State> m_state;
        std::optional<T> m_value;
    };

    // co_await recv(): the next value, or nothing once the channel is closed and empty.
    RecvAwaitable recv() const { return RecvAwaitable(m_state); }

private:
    std::shared_ptr<State> m_state;
};

}  // namespace platform::runtime
