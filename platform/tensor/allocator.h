#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::tensor {

// The bytes behind one or more tensors. Owned buffers come from the caching allocator and go back
// to it when the last tensor lets go; borrowed buffers (a memory-mapped weight file) keep their
// owner alive instead.
//
// Thread: a Storage may be shared by tensors on any thread; writing the same elements from two
// threads at once is the caller's race, as with any buffer.
class Storage {
public:
    // A fresh buffer of at least `bytes` (64-byte aligned; contents undefined).
    static std::shared_ptr<Storage> allocate(size_t bytes);
    // Wraps memory owned by `owner` (kept alive as long as the storage lives).
    static std::shared_ptr<Storage> borrow(void* data, size_t bytes, std::shared_ptr<void const> owner);

    ~Storage();
    Storage(Storage const&) = delete;
    Storage& operator=(Storage const&) = delete;

    void* data() const { return m_data; }
    size_t bytes() const { return m_bytes; }

private:
    Storage() = default;
    void* m_data = nullptr;
    size_t m_bytes = 0;
    size_t m_capacity = 0;  // size class of an owned buffer; 0 for borrowed memory
    std::shared_ptr<void const> m_owner;
};

// Bytes held by the allocator's cache right now (for tests and benchmarks).
size_t allocator_cached_bytes();
// Returns every cached buffer to the system.
void allocator_clear_cache();

}  // namespace platform::tensor
