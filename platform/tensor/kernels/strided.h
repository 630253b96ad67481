#pragma once

// N-d iteration over several strided operands at once, the core of every elementwise kernel.
// Axes are merged where every operand is contiguous across them, then the outer rows are split
// over the row pool and the innermost axis goes to a tight loop the compiler can vectorise.

#include <array>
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

// Calls inner(ptrs, n, inner_strides) for every innermost run; ptrs are char* per operand.
// Runs in parallel when the element count is large and `parallel` is set.
template <int N, class Inner>
void for_each_strided(Shape const& shape, std::array<char*, N> base,
                      std::array<std::vector<int64_t>, N> const& byte_strides, Inner&& inner,
                      bool parallel = true) {
    int64_t total = shape_size(shape);
    if (total == 0) return;
    Collapsed<N> c = collapse<N>(shape, byte_strides);
    int nd = int(c.shape.size());
    int64_t inner_n = c.shape[nd - 1];
    std::array<int64_t, N> inner_s;
    for (int k = 0; k < N; ++k) inner_s[k] = c.strides[k][nd - 1];

    if (nd == 1) {
        // One long run: split it into pieces so it still spreads over the pool.
        auto run = [&](int64_t b, int64_t e) {
            std::array<char*, N> p;
            for (int k = 0; k < N; ++k) p[k] = base[k] + b * inner_s[k];
            inner(p, e - b, inner_s);
        };
        if (parallel && total >= kParallelElements)
            runtime::row_pool().parallel_for(inner_n, 8192, run);
        else
            run(0, inner_n);
        return;
    }
    int64_t rows = total / inner_n;
    auto run_rows = [&](int64_t rb, int64_t re) {
        // Unravel the first row index once, then step like an odometer.
        std::vector<int64_t> idx(nd - 1, 0);
        int64_t r = rb;
        for (int ax = nd - 2; ax >= 0; --ax) {
            idx[ax] = r % c.shape[ax];
            r /= c.shape[ax];
        }
        std::array<char*, N> p;
        for (int k = 0; k < N; ++k) {
            p[k] = base[k];
            for (int ax = 0; ax < nd - 1; ++ax) p[k] += idx[ax] * c.strides[k][ax];
        }
        for (int64_t row = rb; row < re; ++row) {
            inner(p, inner_n, inner_s);
            for (int ax = nd - 2; ax >= 0; --ax) {
                for (int k = 0; k < N; ++k) p[k] += c.strides[k][ax];
                if (++idx[ax] < c.shape[ax]) break;
                for (int k = 0; k < N; ++k) p[k] -= c.strides[k][ax] * c.shape[ax];
                idx[ax] = 0;
            }
        }
    };
    if (parallel && total >= kParallelElements) {
        int64_t grain = std::max<int64_t>(1, 8192 / std::max<int64_t>(1, inner_n));
        runtime::row_pool().parallel_for(rows, grain, run_rows);
    } else {
        run_rows(0, rows);
    }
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
