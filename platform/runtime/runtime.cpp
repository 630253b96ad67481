#include "platform/runtime/runtime.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace platform::runtime {

namespace detail {

void report_detached_exception(std::exception_ptr exception) noexcept {
    std::string text = describe_abnormal_end(exception);
    std::fprintf(stderr, "async task ended abnormally: %s\n", text.c_str());
}

}  // namespace detail

std::string describe_abnormal_end(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& e) {
        return fmt::format("task panicked: {}", e.what());
    } catch (...) {
        return "task panicked";
    }
}

namespace {

struct TimerLater {
    template <class T>
    bool operator()(T const& a, T const& b) const {
        if (a.deadline != b.deadline) return a.deadline > b.deadline;
        return a.id > b.id;
    }
};

}  // namespace

Runtime::Runtime(RuntimeOptions options) : m_options(options) {
    std::size_t count = m_options.async_threads;
    if (count == 0) count = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    if (m_options.max_blocking_threads == 0) m_options.max_blocking_threads = 1;
    m_async_threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) m_async_threads.emplace_back([this] { async_worker_loop(); });
    m_timer_thread = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() {
    {
        std::lock_guard lock(m_timer_mutex);
        m_timer_stopping = true;
    }
    m_timer_cv.notify_all();
    m_timer_thread.join();
    {
        std::unique_lock lock(m_blocking_mutex);
        m_blocking_stopping = true;
        m_blocking_cv.notify_all();
        m_blocking_exit_cv.wait(lock, [&] { return m_blocking_threads == 0; });
    }
    {
        std::lock_guard lock(m_async_mutex);
        m_stopping = true;
    }
    m_async_cv.notify_all();
    for (auto& thread : m_async_threads) thread.join();
}

Runtime& Runtime::shared() {
    // Leaked on purpose: tasks may still run while static destructors do.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_async_mutex);
        m_async_queue.push_back(std::move(fn));
    }
    m_async_cv.notify_one();
}

void Runtime::resume_later(std::coroutine_handle<> handle) {
    post([handle] { handle.resume(); });
}

void Runtime::spawn(Task<void> task) {
    auto handle = task.release();
    if (!handle) return;
    handle.promise().detached = true;
    resume_later(handle);
}

void Runtime::async_worker_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_async_mutex);
            m_async_cv.wait(lock, [&] { return m_stopping || !m_async_queue.empty(); });
            if (m_async_queue.empty()) return;
            job = std::move(m_async_queue.front());
            m_async_queue.pop_front();
        }
        job();
    }
}

void Runtime::run_blocking(std::function<void()> fn) {
    bool start_thread = false;
    {
        std::lock_guard lock(m_blocking_mutex);
        m_blocking_queue.push_back(std::move(fn));
        // A new thread only when no idle worker is left to take the job.
        if (m_blocking_idle < m_blocking_queue.size() &&
            m_blocking_threads < m_options.max_blocking_threads) {
            ++m_blocking_threads;
            start_thread = true;
        }
    }
    if (start_thread) {
        std::thread([this] { blocking_worker_loop(); }).detach();
    } else {
        m_blocking_cv.notify_one();
    }
}

void Runtime::blocking_worker_loop() {
    std::unique_lock lock(m_blocking_mutex);
    for (;;) {
        if (!m_blocking_queue.empty()) {
            auto job = std::move(m_blocking_queue.front());
            m_blocking_queue.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            continue;
        }
        if (m_blocking_stopping) break;
        ++m_blocking_idle;
        bool woke = m_blocking_cv.wait_for(lock, m_options.blocking_idle_timeout, [&] {
            return m_blocking_stopping || !m_blocking_queue.empty();
        });
        --m_blocking_idle;
        if (!woke) break;
    }
    --m_blocking_threads;
    // Notify under the lock: the destructor may free the runtime as soon as it sees zero.
    m_blocking_exit_cv.notify_all();
}

std::uint64_t Runtime::call_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    std::uint64_t id;
    {
        std::lock_guard lock(m_timer_mutex);
        id = m_next_timer_id++;
        m_timers.push_back(Timer{std::chrono::steady_clock::now() + delay, id, std::move(fn)});
        std::push_heap(m_timers.begin(), m_timers.end(), TimerLater{});
    }
    m_timer_cv.notify_one();
    return id;
}

bool Runtime::cancel_timer(std::uint64_t id) {
    std::lock_guard lock(m_timer_mutex);
    auto it = std::find_if(m_timers.begin(), m_timers.end(), [&](Timer const& t) { return t.id == id; });
    if (it == m_timers.end()) return false;
    m_timers.erase(it);
    std::make_heap(m_timers.begin(), m_timers.end(), TimerLater{});
    return true;
}

void Runtime::timer_loop() {
    std::unique_lock lock(m_timer_mutex);
    for (;;) {
        if (m_timer_stopping) return;
        if (m_timers.empty()) {
            m_timer_cv.wait(lock);
            continue;
        }
        auto deadline = m_timers.front().deadline;
        if (std::chrono::steady_clock::now() < deadline) {
            m_timer_cv.wait_until(lock, deadline);
            continue;
        }
        std::pop_heap(m_timers.begin(), m_timers.end(), TimerLater{});
        auto fn = std::move(m_timers.back().fn);
        m_timers.pop_back();
        lock.unlock();
        post(std::move(fn));
        lock.lock();
    }
}

}  // namespace platform::runtime
