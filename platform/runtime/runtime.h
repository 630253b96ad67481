#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

struct RuntimeOptions {
    std::size_t async_threads = 0;      // 0: the number of cores, at least 2
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_idle_timeout{10'000};
};

// The shared async runtime: a fixed pool of async workers that run tasks, a growing pool of
// blocking workers for work that waits (files, child processes, model calls), and one timer
// thread.
//
// Thread: every member function may be called from any thread. Tasks resume on async workers
// only; blocking jobs run on blocking workers. Never call block_on() from an async worker (it
// would hold a worker that the awaited task may need).
class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // finishes queued work, then joins every thread
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // The process-wide runtime, created on first use and never destroyed.
    static Runtime& shared();

    // Runs fn on an async worker.
    void post(std::function<void()> fn);
    // Resumes a suspended coroutine on an async worker.
    void resume_later(std::coroutine_handle<> handle);
    // Starts a task on an async worker; nobody keeps a handle on it. An exception that escapes
    // it is reported on standard error.
    void spawn(Task<void> task);
    // Runs fn on a blocking worker (any number may run at once, up to the thread limit).
    void run_blocking(std::function<void()> fn);
    // Calls fn on an async worker after the delay. Returns an id for cancel_timer().
    std::uint64_t call_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);
    // Cancels a pending call_after(); false when it already ran or never existed.
    bool cancel_timer(std::uint64_t id);

    std::size_t async_thread_count() const { return m_async_threads.size(); }

private:
    void async_worker_loop();
    void blocking_worker_loop();
    void timer_loop();

    RuntimeOptions m_options;

    // Async queue: guarded by m_async_mutex; workers wait on m_async_cv.
    std::mutex m_async_mutex;
    std::condition_variable m_async_cv;
    std::deque<std::function<void()>> m_async_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_async_threads;

    // Blocking pool: guarded by m_blocking_mutex. Threads are detached; the destructor waits
    // on m_blocking_exit_cv until m_blocking_threads reaches zero.
    std::mutex m_blocking_mutex;
    std::condition_variable m_blocking_cv;
    std::condition_variable m_blocking_exit_cv;
    std::deque<std::function<void()>> m_blocking_queue;
    std::size_t m_blocking_threads = 0;
    std::size_t m_blocking_idle = 0;
    bool m_blocking_stopping = false;

    // Timers: guarded by m_timer_mutex, ordered by deadline then id.
    struct Timer {
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t id;
        std::function<void()> fn;
    };
    std::mutex m_timer_mutex;
    std::condition_variable m_timer_cv;
    std::vector<Timer> m_timers;  // a heap
    std::uint64_t m_next_timer_id = 1;
    bool m_timer_stopping = false;
    std::thread m_timer_thread;
};

// The description a blocking job gets when it ends by an exception instead of a result.
std::string describe_abnormal_end(std::exception_ptr exception);

namespace detail {

template <class R>
struct BlockingState {
    std::optional<Result<R>> outcome;
};

}  // namespace detail

// The awaitable of spawn_blocking(): yields Result<R>, the job's value, or an error describing
// how the job ended abnormally ("task panicked: ..."), so the caller can wrap it in its own
// message.
template <class R>
class BlockingAwaitable {
public:
    BlockingAwaitable(Runtime& runtime, std::function<R()> fn) : m_runtime(runtime), m_fn(std::move(fn)) {}

    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        m_runtime.run_blocking([this, awaiting] {
            try {
                if constexpr (std::is_void_v<R>) {
                    m_fn();
                    m_outcome.emplace();
                } else {
                    m_outcome.emplace(m_fn());
                }
            } catch (...) {
                m_outcome.emplace(std::unexpected(describe_abnormal_end(std::current_exception())));
            }
            m_runtime.resume_later(awaiting);
        });
    }
    Result<R> await_resume() { return std::move(*m_outcome); }

private:
    Runtime& m_runtime;
    std::function<R()> m_fn;
    std::optional<Result<R>> m_outcome;
};

// Runs fn on a blocking worker of the shared runtime; co_await it from a task. The job is moved
// into the awaitable, so pass it as a named local:
//
//     auto job = [plan = std::move(plan)] { return run(plan); };
//     auto outcome = co_await spawn_blocking(job);
//
// g++ 12 destroys the members of an aggregate temporary made inside a co_await expression twice,
// and a lambda is such an aggregate: `co_await spawn_blocking([plan = std::move(plan)] {...})`
// frees the plan's memory twice when the task resumes. A temporary job therefore does not
// compile (the overload below).
template <class F>
auto spawn_blocking(F& fn) {
    using R = std::invoke_result_t<F&>;
    return BlockingAwaitable<R>(Runtime::shared(), std::function<R()>(std::move(fn)));
}

template <class F>
    requires(!std::is_lvalue_reference_v<F>)
void spawn_blocking(F&&) {
    static_assert(sizeof(F) == 0,
                  "spawn_blocking takes a named job: bind the lambda to a local first (g++ 12 destroys the "
                  "captures of a temporary inside a co_await expression twice)");
}

// Starts a task on the shared runtime and forgets it.
inline void spawn(Task<void> task) { Runtime::shared().spawn(std::move(task)); }

// The awaitable of sleep_for(): resumes the task on an async worker after the delay.
class SleepAwaitable {
public:
    SleepAwaitable(Runtime& runtime, std::chrono::steady_clock::duration delay)
        : m_runtime(runtime), m_delay(delay) {}
    bool await_ready() noexcept { return m_delay <= std::chrono::steady_clock::duration::zero(); }
    void await_suspend(std::coroutine_handle<> awaiting) {
        m_runtime.call_after(m_delay, [awaiting] { awaiting.resume(); });
    }
    void await_resume() noexcept {}

private:
    Runtime& m_runtime;
    std::chrono::steady_clock::duration m_delay;
};

inline SleepAwaitable sleep_for(std::chrono::steady_clock::duration delay) {
    return SleepAwaitable(Runtime::shared(), delay);
}

namespace detail {

template <class T>
struct BlockOnState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr exception;
};

template <>
struct BlockOnState<void> {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr exception;
};

template <class T>
Task<void> block_on_driver(Task<T> task, BlockOnState<T>* state) {
    std::exception_ptr exception;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        exception = std::current_exception();
    }
    // Notify under the lock: once the waiter sees done it may destroy the state.
    std::lock_guard lock(state->mutex);
    state->exception = exception;
    state->done = true;
    state->cv.notify_all();
}

}  // namespace detail

// Runs the task on the runtime and blocks the calling thread until it ends; returns its value.
// For the main thread (the command-line flows) and tests, never for an async worker.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
    detail::BlockOnState<T> state;
    runtime.spawn(detail::block_on_driver<T>(std::move(task), &state));
    std::unique_lock lock(state.mutex);
    state.cv.wait(lock, [&] { return state.done; });
    if (state.exception) std::rethrow_exception(state.exception);
    if constexpr (!std::is_void_v<T>) return std::move(*state.value);
}

template <class T>
T block_on(Task<T> task) {
    return block_on(Runtime::shared(), std::move(task));
}

}  // namespace platform::runtime
