#include "platform/runtime/row_pool.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/base/result.h"

namespace platform::runtime {
namespace {

thread_local int t_task_depth = 0;

struct TaskScope {
    TaskScope() { ++t_task_depth; }
    ~TaskScope() { --t_task_depth; }
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a worker keeps polling for the next job before it sleeps: kernels of one model step
// follow each other within microseconds, and waking a sleeping thread costs more than that.
constexpr int kSpinIterations = 2000;

}  // namespace

RowPool::RowPool(int threads) : m_threads(std::max(1, threads)) {
    for (int i = 1; i < m_threads; ++i) m_workers.emplace_back([this] { worker_main(); });
}

RowPool::~RowPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_generation.fetch_add(1);
    }
    m_wake.notify_all();
    for (auto& w : m_workers) w.join();
}

bool RowPool::in_task() { return t_task_depth > 0; }

void RowPool::run_chunks(Job& job) {
    TaskScope scope;
    for (;;) {
        int64_t begin = job.next.fetch_add(job.chunk);
        if (begin >= job.n) break;
        (*job.fn)(begin, std::min(job.n, begin + job.chunk));
    }
}

void RowPool::worker_main() {
    uint64_t seen = 0;
    for (;;) {
        uint64_t gen = m_generation.load(std::memory_order_acquire);
        for (int spin = 0; gen == seen && spin < kSpinIterations; ++spin) {
            cpu_relax();
            gen = m_generation.load(std::memory_order_acquire);
        }
        Job* job = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || m_generation.load() != seen; });
            if (m_stop) return;
            seen = m_generation.load();
            job = m_job;
            if (job) job->active.fetch_add(1);
        }
        if (!job) continue;
        run_chunks(*job);
        if (job->active.fetch_sub(1) == 1) {
            std::lock_guard lock(m_mutex);
            m_done.notify_all();
        }
    }
}

void RowPool::parallel_for(int64_t n, int64_t grain, std::function<void(int64_t, int64_t)> const& fn) {
    if (n <= 0) return;
    grain = std::max<int64_t>(1, grain);
    if (n <= grain || m_threads == 1 || in_task()) {
        TaskScope scope;
        fn(0, n);
        return;
    }
    std::lock_guard dispatch(m_dispatch);
    Job job;
    job.fn = &fn;
    job.n = n;
    // A few chunks per thread balance uneven rows without much contention on the counter.
    int64_t chunks = std::min<int64_t>((n + grain - 1) / grain, int64_t(m_threads) * 4);
    job.chunk = std::max(grain, (n + chunks - 1) / chunks);
    {
        std::lock_guard lock(m_mutex);
        m_job = &job;
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    run_chunks(job);
    // Workers that picked the job up must leave it before it goes out of scope; a worker that
    // has not yet looked finds m_job cleared and skips it.
    std::unique_lock lock(m_mutex);
    m_job = nullptr;
    m_done.wait(lock, [&] { return job.active.load() == 0; });
}

int default_row_pool_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int(n);
}

namespace {
std::mutex g_pool_mutex;
std::unique_ptr<RowPool> g_pool;
std::atomic<RowPool*> g_pool_ptr{nullptr};
}  // namespace

RowPool& row_pool() {
    RowPool* p = g_pool_ptr.load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool) {
        g_pool = std::make_unique<RowPool>(default_row_pool_threads());
        g_pool_ptr.store(g_pool.get(), std::memory_order_release);
    }
    return *g_pool;
}

void set_row_pool_threads(int threads) {
    std::lock_guard lock(g_pool_mutex);
    g_pool_ptr.store(nullptr, std::memory_order_release);
    g_pool.reset();
    g_pool = std::make_unique<RowPool>(threads);
    g_pool_ptr.store(g_pool.get(), std::memory_order_release);
}

}  // namespace platform::runtime
