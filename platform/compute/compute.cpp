#include "platform/compute/compute.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/runtime/row_pool.h"

namespace platform::compute {

Binding const& Workgroup::binding(size_t i) const {
    if (i >= m_bindings.size()) {
        fmt::print(stderr, "compute: kernel reads binding {} of {}\n", i, m_bindings.size());
        std::abort();
    }
    return m_bindings[i];
}

struct ComputeClient::Buffers {
    std::unordered_map<BufferHandle, std::vector<std::byte>> map;
    BufferHandle next = 1;
};

ComputeClient::ComputeClient() : m_buffers(std::make_unique<Buffers>()) {}
ComputeClient::~ComputeClient() = default;

BufferHandle ComputeClient::create(std::span<std::byte const> bytes) {
    BufferHandle const h = m_buffers->next++;
    m_buffers->map.emplace(h, std::vector<std::byte>(bytes.begin(), bytes.end()));
    return h;
}

BufferHandle ComputeClient::empty(size_t size) {
    BufferHandle const h = m_buffers->next++;
    m_buffers->map.emplace(h, std::vector<std::byte>(size));
    return h;
}

Result<void> ComputeClient::execute(Kernel const& kernel, Dim3 workgroup, Dim3 grid,
                                    std::vector<BufferHandle> const& bindings) {
    if (workgroup.count() == 0) return fail("compute: empty workgroup shape");
    std::vector<Binding> bound;
    bound.reserve(bindings.size());
    for (BufferHandle h : bindings) {
        auto it = m_buffers->map.find(h);
        if (it == m_buffers->map.end()) return fail("compute: unknown buffer {}", h);
        bound.push_back(Binding{std::span<std::byte>(it->second)});
    }
    uint64_t const groups = grid.count();
    if (groups == 0) return {};
    platform::runtime::row_pool().parallel_for(int64_t(groups), 1, [&](int64_t begin, int64_t end) {
        for (int64_t g = begin; g < end; ++g) {
            uint64_t const u = uint64_t(g);
            Dim3 const id{uint32_t(u % grid.x), uint32_t((u / grid.x) % grid.y),
                          uint32_t(u / (uint64_t(grid.x) * grid.y))};
            Workgroup group(workgroup, id, grid, bound);
            kernel.run(group);
        }
    });
    return {};
}

Result<std::vector<std::byte>> ComputeClient::read(BufferHandle handle) const {
    auto it = m_buffers->map.find(handle);
    if (it == m_buffers->map.end()) return fail("compute: unknown buffer {}", handle);
    return it->second;
}

void ComputeClient::release(BufferHandle handle) { m_buffers->map.erase(handle); }

size_t ComputeClient::buffer_count() const { return m_buffers->map.size(); }

}  // namespace platform::compute
