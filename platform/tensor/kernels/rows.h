#pragma once

// Row-wise kernels over the last axis (norms, softmax, rope): rows are handed to a function as
// f32, half rows widened one at a time in a per-thread buffer.

#include <algorithm>
#include <type_traits>
#include <vector>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/array.h"
#include "platform/tensor/kernels/half.h"
#include "platform/tensor/kernels/strided.h"

namespace platform::tensor::kernels {

// Applies fn(row_in, row_out, n) (or fn(row_in, row_out, n, row_index)) to each row of the last axis of x (as f32), on the row pool. f32
// rows of a unit last stride are read in place; half rows are widened one row at a time into a
// per-thread buffer, and the result is stored in x's floating dtype (f32 for integers), so a
// half-precision norm is one pass.
template <class Fn>
Tensor map_rows(Tensor const& x, Fn&& fn) {
    bool half = x.dtype() == Dtype::f16 || x.dtype() == Dtype::bf16;
    Tensor xf = half ? x : astype(x, Dtype::f32);
    int64_t n = xf.ndim() ? xf.shape(-1) : 1;
    if (xf.ndim() > 0 && xf.strides().back() != 1 && n > 1) xf = contiguous(xf);
    Shape shape = xf.shape();
    int64_t rows = n ? xf.size() / n : 0;
    // Rows of any leading layout: flatten when possible, otherwise make them contiguous.
    Tensor flat = reshape(xf, {rows, n});
    if (rows > 1 && flat.strides()[0] < n) flat = reshape(contiguous(xf), {rows, n});
    Dtype od = half ? x.dtype() : Dtype::f32;
    Tensor out = empty(shape, od);
    int64_t lds = rows > 1 ? flat.strides()[0] : n;
    char const* in = static_cast<char const*>(flat.raw_data());
    char* o = static_cast<char*>(out.raw_data());
    size_t isz = flat.itemsize();
    auto run = [&](int64_t b, int64_t e) {
        thread_local std::vector<float> rin, rout;
        if (half && rin.size() < size_t(n)) {
            rin.resize(size_t(n));
            rout.resize(size_t(n));
        }
        for (int64_t r = b; r < e; ++r) {
            char const* src = in + size_t(r * lds) * isz;
            auto call = [&](float const* ri, float* ro) {
                if constexpr (std::is_invocable_v<Fn, float const*, float*, int64_t, int64_t>) fn(ri, ro, n, r);
                else fn(ri, ro, n);
            };
            if (!half) {
                call(reinterpret_cast<float const*>(src), reinterpret_cast<float*>(o) + r * n);
                continue;
            }
            kernels::widen(od, src, 1, rin.data(), n);
            call(rin.data(), rout.data());
            kernels::narrow(od, rout.data(), o + size_t(r * n) * isz, 1, n);
        }
    };
    if (rows * n >= kernels::kParallelElements && rows > 1)
        runtime::row_pool().parallel_for(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, n)), run);
    else
        run(0, rows);
    return out;
}

}  // namespace platform::tensor::kernels
