#pragma once

// N-d iteration over several strided operands at once, the core of every elementwise kernel.
// Axes are merged where every operand is contiguous across them, then the outer rows are split
// over the row pool and the innermost axis goes to a tight loop the compiler can vectorise.

#include <array>
#include <type_traits>
#include <cstdint>
#include <vector>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/array.h"

namespace platform::tensor::kernels {

// Elements below which an op runs on the calling thread alone.
constexpr int64_t kParallelElements = 1 << 15;

template <int N>
struct StridedOperands {
    std::array<char*, N> base;                 // first element of each operand
    std::array<std::vector<int64_t>, N> bytes;  // byte strides per axis
};

template <int N>
struct Collapsed {
    std::vector<int64_t> shape;
    std::array<std::vector<int64_t>, N> strides;  // bytes
};

// Drops axes of length 1 and merges neighbours that are contiguous in every operand.
template <int N>
Collapsed<N> collapse(Shape const& shape, std::array<std::vector<int64_t>, N> const& strides) {
    Collapsed<N> c;
    for (size_t ax = 0; ax < shape.size(); ++ax) {
        if (shape[ax] == 1) continue;
        bool merge = !c.shape.empty();
        if (merge) {
            for (int k = 0; k < N; ++k)
                if (c.strides[k].back() != strides[k][ax] * shape[ax]) merge = false;
        }
        if (merge) {
            c.shape.back() *= shape[ax];
            for (int k = 0; k < N; ++k) c.strides[k].back() = strides[k][ax];
        } else {
            c.shape.push_back(shape[ax]);
            for (int k = 0; k < N; ++k) c.strides[k].push_back(strides[k][ax]);
        }
    }
    if (c.shape.empty()) {
        c.shape.push_back(1);
        for (int k = 0; k < N; ++k) c.strides[k].push_back(0);
    }
    return c;
}

// The inner-run callback in type-erased form: one compiled copy of the iteration serves every op.
template <int N>
using InnerRun = void (*)(void* ctx, std::array<char*, N> p, int64_t n, std::array<int64_t, N> s);

// The iteration itself (strided.cpp, instantiated for N = 1 to 4).
template <int N>
void for_each_strided_erased(Shape const& shape, std::array<char*, N> base,
                             std::array<std::vector<int64_t>, N> const& byte_strides, InnerRun<N> run, void* ctx,
                             bool parallel);
extern template void for_each_strided_erased<1>(Shape const&, std::array<char*, 1>,
                                                std::array<std::vector<int64_t>, 1> const&, InnerRun<1>, void*, bool);
extern template void for_each_strided_erased<2>(Shape const&, std::array<char*, 2>,
                                                std::array<std::vector<int64_t>, 2> const&, InnerRun<2>, void*, bool);
extern template void for_each_strided_erased<3>(Shape const&, std::array<char*, 3>,
                                                std::array<std::vector<int64_t>, 3> const&, InnerRun<3>, void*, bool);
extern template void for_each_strided_erased<4>(Shape const&, std::array<char*, 4>,
                                                std::array<std::vector<int64_t>, 4> const&, InnerRun<4>, void*, bool);

// Calls inner(ptrs, n, inner_strides) for every innermost run; ptrs are char* per operand.
// Runs in parallel when the element count is large and `parallel` is set.
template <int N, class Inner>
void for_each_strided(Shape const& shape, std::array<char*, N> base,
                      std::array<std::vector<int64_t>, N> const& byte_strides, Inner&& inner,
                      bool parallel = true) {
    using I = std::remove_reference_t<Inner>;
    for_each_strided_erased<N>(
        shape, base, byte_strides,
        [](void* ctx, std::array<char*, N> p, int64_t n, std::array<int64_t, N> s) { (*static_cast<I*>(ctx))(p, n, s); },
        const_cast<void*>(static_cast<void const*>(&inner)), parallel);
}

// Byte strides of a tensor's view.
inline std::vector<int64_t> byte_strides(Tensor const& t) {
    std::vector<int64_t> s(t.strides().begin(), t.strides().end());
    for (auto& v : s) v *= int64_t(t.itemsize());
    return s;
}

// Byte strides of t seen through a broadcast to `shape` (0 on broadcast axes).
inline std::vector<int64_t> broadcast_byte_strides(Tensor const& t, Shape const& shape) {
    std::vector<int64_t> s(shape.size(), 0);
    int off = int(shape.size()) - t.ndim();
    for (int ax = 0; ax < t.ndim(); ++ax)
        s[off + ax] = t.shape()[ax] == 1 ? 0 : t.strides()[ax] * int64_t(t.itemsize());
    return s;
}

}  // namespace platform::tensor::kernels
