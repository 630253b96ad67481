#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::runtime {

// The data-parallel row pool: one set of worker threads that owns the cores for pixel and tensor
// kernels. A call splits [0, n) into chunks and runs them on the workers and on the calling
// thread, and returns when every chunk is done.
//
// Thread: parallel_for may be called from any thread. Calls from different threads are run one
// after the other (the dispatch mutex is held for the length of one call, never across a callback
// into the caller's code other than the chunk function itself). A call made from inside a chunk
// (nested) runs inline on that thread, so nesting never deadlocks. Workers sleep on a condition
// variable after a short spin; the destructor joins them.
class RowPool {
public:
    // Starts `threads - 1` workers (the caller is the last one); threads >= 1.
    explicit RowPool(int threads);
    ~RowPool();
    RowPool(RowPool const&) = delete;
    RowPool& operator=(RowPool const&) = delete;

    // Number of threads that run chunks, the caller included.
    int thread_count() const { return m_threads; }

    // Runs fn(begin, end) over disjoint chunks covering [0, n), each at least `grain` long (the
    // last may be shorter). Runs inline when n <= grain, the pool has one thread, or the call is
    // nested inside another chunk.
    void parallel_for(int64_t n, int64_t grain, std::function<void(int64_t, int64_t)> const& fn);

    // Queues fn to run once on a worker and returns at once (fire-and-forget). A parallel_for made
    // inside it runs inline on that worker, so a posted frame and the kernels it calls never wait
    // for each other. Idle workers take posted tasks between jobs; a pool of one thread runs fn
    // on the caller before returning. Tasks still queued when the pool is destroyed are run by
    // the destructor.
    void post(std::function<void()> fn);

    // True on a thread that is currently running a chunk of this or any pool.
    static bool in_task();

private:
    // The one job slot, reused by every call. `gen` is odd while a job is open and even once the
    // caller has closed it; a worker joins by raising `active` first and then checking that the
    // generation it saw is still open, so it never touches a job that is being replaced.
    struct Job {
        std::function<void(int64_t, int64_t)> const* fn = nullptr;
        int64_t n = 0;
        int64_t chunk = 1;
        std::atomic<int64_t> next{0};
        std::atomic<int> active{0};
        std::atomic<uint64_t> gen{0};
    };

    void worker_main();
    void run_chunks();
    bool run_one_posted();

    int m_threads;
    std::vector<std::thread> m_workers;
    std::mutex m_dispatch;  // held by the caller for the length of one parallel_for
    Job m_job;
    std::mutex m_mutex;     // guards m_stop and the sleep/wake hand-off with m_wake
    std::condition_variable m_wake;
    std::atomic<int> m_sleeping{0};
    std::atomic<bool> m_stop{false};
    std::deque<std::function<void()>> m_posted;  // guarded by m_mutex
    std::atomic<int> m_posted_count{0};
};

// The process-wide pool, created on first use with `default_row_pool_threads()` threads.
RowPool& row_pool();

// Number of hardware threads, at least 1.
int default_row_pool_threads();

// Replaces the process-wide pool with one of `threads` threads. Call only while no kernel runs
// (start-up, benchmarks, tests).
void set_row_pool_threads(int threads);

}  // namespace platform::runtime
