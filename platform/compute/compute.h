#pragma once

// platform/compute: the compute client of the GPU tensor stack's WebGPU backend, emulated on the
// CPU. A kernel type carries its WGSL source text (kept for the day a real device runs it) and a
// C++ body with the same meaning; the client runs the body over the kernel's grid of workgroups.
//
//   Workgroup memory and barriers: a body is written as a sequence of phases. Each call of
//   Workgroup::invocations(fn) runs fn once for every invocation of the workgroup, and returning
//   from it is the barrier; state that must survive a barrier lives in workgroup memory.
//
//   ComputeClient client;
//   BufferHandle in = client.create(bytes_of(values));
//   BufferHandle out = client.empty(n * sizeof(float));
//   client.execute(MyKernel{}, {64, 1, 1}, {groups, 1, 1}, {in, out, params});
//   std::vector<std::byte> result = client.read(out);

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::compute {

struct Dim3 {
    uint32_t x = 1, y = 1, z = 1;
    uint64_t count() const { return uint64_t(x) * y * z; }
};

// One invocation's built-in ids.
struct Invocation {
    Dim3 local_id;             // within the workgroup
    uint32_t local_index = 0;  // local_id flattened x-fastest
    Dim3 global_id;            // workgroup_id * workgroup size + local_id
};

class Workgroup;

// A kernel type: the WGSL text with entry point `main`, and its C++ twin.
class Kernel {
public:
    virtual ~Kernel() = default;
    // The WGSL source, a complete template without placeholders.
    virtual std::string_view wgsl() const = 0;
    // Runs one workgroup. Bindings are in the order of the WGSL's @binding numbers.
    virtual void run(Workgroup& group) const = 0;
};

// A storage buffer bound to a kernel, as bytes.
struct Binding {
    std::span<std::byte> bytes;
    template <class T>
    std::span<T> as() const {
        return {reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)};
    }
};

// What a kernel body sees of its workgroup.
// Thread: one workgroup runs on one thread; distinct workgroups may run at the same time, so a
// body writes only the output elements its workgroup owns.
class Workgroup {
public:
    Workgroup(Dim3 size, Dim3 id, Dim3 count, std::span<Binding const> bindings)
        : m_size(size), m_id(id), m_count(count), m_bindings(bindings) {}

    Dim3 size() const { return m_size; }
    Dim3 id() const { return m_id; }
    Dim3 count() const { return m_count; }  // num_workgroups
    Binding const& binding(size_t i) const;

    // Workgroup memory of n elements of T, zero-filled on first request; the same array on
    // later calls with the same slot.
    template <class T>
    std::span<T> shared(size_t slot, size_t n) {
        if (m_shared.size() <= slot) m_shared.resize(slot + 1);
        auto& mem = m_shared[slot];
        if (mem.size() < n * sizeof(T)) mem.resize(n * sizeof(T));
        return {reinterpret_cast<T*>(mem.data()), n};
    }

    // Runs fn(Invocation) for every invocation of the workgroup; returning is a workgroup barrier.
    template <class Fn>
    void invocations(Fn&& fn) {
        Invocation inv;
        for (uint32_t z = 0; z < m_size.z; ++z)
            for (uint32_t y = 0; y < m_size.y; ++y)
                for (uint32_t x = 0; x < m_size.x; ++x) {
                    inv.local_id = {x, y, z};
                    inv.local_index = (z * m_size.y + y) * m_size.x + x;
                    inv.global_id = {m_id.x * m_size.x + x, m_id.y * m_size.y + y, m_id.z * m_size.z + z};
                    fn(inv);
                }
    }

private:
    Dim3 m_size, m_id, m_count;
    std::span<Binding const> m_bindings;
    std::vector<std::vector<std::byte>> m_shared;
};

using BufferHandle = uint64_t;

// The raw compute client of one device.
// Thread: a client is used by one thread at a time; execute() spreads workgroups over the row
// pool and returns when all have run.
class ComputeClient {
public:
    ComputeClient();
    ~ComputeClient();
    ComputeClient(ComputeClient const&) = delete;
    ComputeClient& operator=(ComputeClient const&) = delete;

    // A buffer holding a copy of `bytes`.
    BufferHandle create(std::span<std::byte const> bytes);
    // An uninitialised buffer of `size` bytes.
    BufferHandle empty(size_t size);
    // Runs `kernel` over `grid` workgroups of `workgroup` invocations with the buffers bound in
    // order. Fails on an unknown handle or an empty workgroup shape.
    Result<void> execute(Kernel const& kernel, Dim3 workgroup, Dim3 grid,
                         std::vector<BufferHandle> const& bindings);
    // A copy of the buffer's bytes (blocking); an unknown handle fails.
    Result<std::vector<std::byte>> read(BufferHandle handle) const;
    // Drops the buffer.
    void release(BufferHandle handle);
    // Number of live buffers (for leak checks).
    size_t buffer_count() const;

private:
    struct Buffers;
    std::unique_ptr<Buffers> m_buffers;
};

// The bytes of a span of trivially copyable values.
template <class T>
std::span<std::byte const> bytes_of(std::span<T const> values) {
    return std::as_bytes(values);
}
template <class T>
std::span<std::byte const> bytes_of(std::vector<T> const& values) {
    return std::as_bytes(std::span<T const>(values));
}

}  // namespace platform::compute
