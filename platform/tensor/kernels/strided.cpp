#include "platform/tensor/kernels/strided.h"

namespace platform::tensor::kernels {

template <int N>
void for_each_strided_erased(Shape const& shape, std::array<char*, N> base,
                             std::array<std::vector<int64_t>, N> const& byte_strides, InnerRun<N> inner, void* ctx,
                             bool parallel) {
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
            inner(ctx, p, e - b, inner_s);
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
            inner(ctx, p, inner_n, inner_s);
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

template void for_each_strided_erased<1>(Shape const&, std::array<char*, 1>, std::array<std::vector<int64_t>, 1> const&,
                                         InnerRun<1>, void*, bool);
template void for_each_strided_erased<2>(Shape const&, std::array<char*, 2>, std::array<std::vector<int64_t>, 2> const&,
                                         InnerRun<2>, void*, bool);
template void for_each_strided_erased<3>(Shape const&, std::array<char*, 3>, std::array<std::vector<int64_t>, 3> const&,
                                         InnerRun<3>, void*, bool);
template void for_each_strided_erased<4>(Shape const&, std::array<char*, 4>, std::array<std::vector<int64_t>, 4> const&,
                                         InnerRun<4>, void*, bool);

}  // namespace platform::tensor::kernels
