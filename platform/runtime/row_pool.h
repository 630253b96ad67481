#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

    // True on a thread that is currently running a chunk of this or any pool.
    static bool in_task();

private:
    struct Job {
        std::function<void(int64_t, int64_t)> const* fn = nullptr;
        int64_t n = 0;
        int64_t chunk = 1;
        std::atomic<int64_t> next{0};
        std::atomic<int> active{0};
    };

    void worker_main();
    void run_chunks(Job& job);

    int m_threads;
    std::vector<std::thread> m_workers;
    std::mutex m_dispatch;               // held by the caller for the length of one parallel_for
    std::mutex m_mutex;                  // guards m_generation, m_job, m_stop with m_wake
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::atomic<uint64_t> m_generation{0};  // bumped per job; workers spin on it before sleeping
    Job* m_job = nullptr;
    bool m_stop = false;
};

// The process-wide pool, created on first use with `default_row_pool_threads()` threads.
RowPool& row_pool();

// Number of hardware threads, at least 1.
int default_row_pool_threads();

// Replaces the process-wide pool with one of `threads` threads. Call only while no kernel runs
// (start-up, benchmarks, tests).
void set_row_pool_threads(int threads);

}  // namespace platform::runtime
