#include "platform/tensor/allocator.h"

#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/base/result.h"

namespace platform::tensor {
namespace {

// Fresh pages are slow to touch on these machines, so freed buffers are kept in size classes
// (four per power of two, so at most 25 % slack) and handed out again.
constexpr size_t kMinBytes = 64;
constexpr size_t kMaxCachedTotal = size_t(2) << 30;
constexpr int kClasses = 4 * 48;

int size_class(size_t bytes, size_t* capacity) {
    if (bytes < kMinBytes) bytes = kMinBytes;
    int log2 = 63 - std::countl_zero(uint64_t(bytes - 1)) ;  // floor(log2(bytes - 1))
    size_t base = size_t(1) << log2;
    size_t step = base / 4;
    size_t quarters = (bytes - base + step - 1) / step;   // 1..4
    if (quarters == 0) quarters = 1;
    *capacity = base + quarters * step;
    return log2 * 4 + int(quarters) - 1;
}

struct Cache {
    std::mutex mutex;
    std::vector<void*> free_lists[kClasses];
    size_t cached = 0;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: tensors may die during static destruction
    return *c;
}

}  // namespace

std::shared_ptr<Storage> Storage::allocate(size_t bytes) {
    size_t capacity = 0;
    int cls = size_class(bytes, &capacity);
    VERIFY(cls < kClasses);
    void* p = nullptr;
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        auto& list = c.free_lists[cls];
        if (!list.empty()) {
            p = list.back();
            list.pop_back();
            c.cached -= capacity;
        }
    }
    if (!p) {
        p = std::aligned_alloc(64, (capacity + 63) & ~size_t(63));
        if (!p) {
            allocator_clear_cache();
            p = std::aligned_alloc(64, (capacity + 63) & ~size_t(63));
        }
        if (!p) throw std::bad_alloc();
    }
    std::shared_ptr<Storage> s(new Storage);
    s->m_data = p;
    s->m_bytes = bytes;
    s->m_capacity = capacity;
    return s;
}

std::shared_ptr<Storage> Storage::borrow(void* data, size_t bytes, std::shared_ptr<void const> owner) {
    std::shared_ptr<Storage> s(new Storage);
    s->m_data = data;
    s->m_bytes = bytes;
    s->m_owner = std::move(owner);
    return s;
}

Storage::~Storage() {
    if (m_capacity == 0) return;
    size_t capacity = 0;
    int cls = size_class(m_bytes, &capacity);
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (c.cached + capacity <= kMaxCachedTotal) {
            c.free_lists[cls].push_back(m_data);
            c.cached += capacity;
            return;
        }
    }
    std::free(m_data);
}

size_t allocator_cached_bytes() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.cached;
}

void allocator_clear_cache() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (auto& list : c.free_lists) {
        for (void* p : list) std::free(p);
        list.clear();
    }
    c.cached = 0;
}

}  // namespace platform::tensor
