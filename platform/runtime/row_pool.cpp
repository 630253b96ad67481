#include "platform/runtime/row_pool.h"

#include <algorithm>
#include <chrono>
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
// follow each other within microseconds, and waking a sleeping thread costs far more than that.
constexpr auto kSpin = std::chrono::microseconds(300);

}  // namespace

RowPool::RowPool(int threads) : m_threads(std::max(1, threads)) {
    for (int i = 1; i < m_threads; ++i) m_workers.emplace_back([this] { worker_main(); });
}

RowPool::~RowPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stop.store(true);
    }
    m_wake.notify_all();
    for (auto& w : m_workers) w.join();
    while (run_one_posted()) {
    }
}

void RowPool::post(std::function<void()> fn) {
    if (m_threads == 1) {
        TaskScope scope;
        fn();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(fn));
        m_posted_count.fetch_add(1);
    }
    m_wake.notify_one();
}

bool RowPool::run_one_posted() {
    std::function<void()> fn;
    {
        std::lock_guard lock(m_mutex);
        if (m_posted.empty()) return false;
        fn = std::move(m_posted.front());
        m_posted.pop_front();
        m_posted_count.fetch_sub(1);
    }
    TaskScope scope;
    fn();
    return true;
}

bool RowPool::in_task() { return t_task_depth > 0; }

void RowPool::run_chunks() {
    TaskScope scope;
    for (;;) {
        int64_t begin = m_job.next.fetch_add(m_job.chunk);
        if (begin >= m_job.n) break;
        (*m_job.fn)(begin, std::min(m_job.n, begin + m_job.chunk));
    }
}

void RowPool::worker_main() {
    uint64_t done = 0;  // the last generation this worker took part in (or skipped)
    for (;;) {
        uint64_t gen = m_job.gen.load();
        if ((gen & 1) == 0 || gen == done) {
            // Nothing new: poll for a while, then sleep until a caller wakes us.
            auto until = std::chrono::steady_clock::now() + kSpin;
            int polls = 0;
            while (!m_stop.load(std::memory_order_relaxed)) {
                gen = m_job.gen.load();
                if ((gen & 1) && gen != done) break;
                if (m_posted_count.load(std::memory_order_relaxed) > 0) {
                    run_one_posted();
                    until = std::chrono::steady_clock::now() + kSpin;
                    continue;
                }
                cpu_relax();
                if (++polls % 64 == 0 && std::chrono::steady_clock::now() > until) {
                    std::unique_lock lock(m_mutex);
                    m_sleeping.fetch_add(1);
                    m_wake.wait(lock, [&] {
                        uint64_t g = m_job.gen.load();
                        return m_stop.load() || ((g & 1) && g != done) || !m_posted.empty();
                    });
                    m_sleeping.fetch_sub(1);
                    until = std::chrono::steady_clock::now() + kSpin;
                }
            }
            if (m_stop.load()) return;
            continue;
        }
        m_job.active.fetch_add(1);
        if (m_job.gen.load() == gen) run_chunks();
        done = gen;
        m_job.active.fetch_sub(1);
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
    // A few chunks per thread balance uneven rows without much contention on the counter.
    int64_t chunks = std::min<int64_t>((n + grain - 1) / grain, int64_t(m_threads) * 4);
    // The previous job is closed and has no workers left (checked at its end), so the slot is ours.
    m_job.fn = &fn;
    m_job.n = n;
    m_job.chunk = std::max(grain, (n + chunks - 1) / chunks);
    m_job.next.store(0);
    uint64_t gen = m_job.gen.load() + 1;  // odd: open
    m_job.gen.store(gen);
    if (m_sleeping.load() > 0) {
        std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
    run_chunks();
    // Close the job, then wait for the workers inside it. A worker that joins after the close
    // sees the even generation and leaves without touching the slot.
    m_job.gen.store(gen + 1);
    for (int spins = 0; m_job.active.load() != 0; ++spins) {
        if (spins < 4096) cpu_relax();
        else std::this_thread::yield();
    }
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
