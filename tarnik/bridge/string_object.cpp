#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tarnik/bridge/tarnik_bridge.h"

struct TarnikString {
    explicit TarnikString(std::string bytes_in) : bytes(std::move(bytes_in)) {}
    std::atomic<size_t> references{1};
    std::string const bytes;
};

namespace {

// Thread: each thread has its own pool stack, touched only by that thread. `objects` holds one
// reference per entry; `marks[i]` is the size of `objects` when pool i+1 was pushed.
struct PoolStack {
    std::vector<TarnikString*> objects;
    std::vector<size_t> marks;

    void release_from(size_t start) {
        // Released newest first; a release never autoreleases, so `objects` only shrinks here.
        while (objects.size() > start) {
            TarnikString* object = objects.back();
            objects.pop_back();
            tarnik_string_release(object);
        }
    }
    ~PoolStack() { release_from(0); }
};

PoolStack& pool_stack() {
    thread_local PoolStack stack;
    return stack;
}

}  // namespace

extern "C" {

TarnikString* tarnik_string_create(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) length = 0;
    return new TarnikString(std::string(reinterpret_cast<char const*>(bytes), length));
}

TarnikString* tarnik_string_retain(TarnikString* string) {
    if (string != nullptr) string->references.fetch_add(1, std::memory_order_relaxed);
    return string;
}

void tarnik_string_release(TarnikString* string) {
    if (string == nullptr) return;
    size_t before = string->references.fetch_sub(1, std::memory_order_acq_rel);
    VERIFY(before > 0);
    if (before == 1) delete string;
}

const uint8_t* tarnik_string_bytes(const TarnikString* string) {
    static const uint8_t empty = 0;
    if (string == nullptr) return &empty;
    return reinterpret_cast<const uint8_t*>(string->bytes.data());
}

size_t tarnik_string_length(const TarnikString* string) {
    return string == nullptr ? 0 : string->bytes.size();
}

size_t tarnik_string_retain_count(const TarnikString* string) {
    return string == nullptr ? 0 : string->references.load(std::memory_order_acquire);
}

TarnikString* tarnik_string_autorelease(TarnikString* string) {
    if (string != nullptr) pool_stack().objects.push_back(string);
    return string;
}

TarnikAutoreleasePool* tarnik_autorelease_pool_push(void) {
    PoolStack& stack = pool_stack();
    stack.marks.push_back(stack.objects.size());
    // The token is the pool's depth (from 1), so a stale or foreign token can be recognised.
    return reinterpret_cast<TarnikAutoreleasePool*>(static_cast<uintptr_t>(stack.marks.size()));
}

void tarnik_autorelease_pool_pop(TarnikAutoreleasePool* pool) {
    PoolStack& stack = pool_stack();
    auto depth = static_cast<size_t>(reinterpret_cast<uintptr_t>(pool));
    if (depth == 0 || depth > stack.marks.size()) return;
    size_t start = stack.marks[depth - 1];
    stack.marks.resize(depth - 1);
    stack.release_from(start);
}

}  // extern "C"
