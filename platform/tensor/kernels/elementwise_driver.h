#pragma once

// The one strided driver of the elementwise ops. An op is compiled once per compute type as a
// contiguous kernel; the driver feeds it runs of the operands straight from their storage when
// they are already of the compute type with unit stride, and otherwise through small stack tiles
// that widen f16/bf16 (or gather strided elements) on the way in and narrow on the way out. So a
// half-precision op is one pass over memory, with no whole-tensor conversion ahead of it.

#include <cstdint>

#include "platform/tensor/array.h"

namespace platform::tensor::kernels {

// out[i] = f(x[i]) over n elements; out is of the kernel's result type, x of its compute type.
using UnaryKernel = void (*)(void* out, void const* x, int64_t n);
// out[i] = f(x[i * sx], y[i * sy]) with sx, sy each 0 (one broadcast value) or 1.
using BinaryKernel = void (*)(void* out, void const* x, int64_t sx, void const* y, int64_t sy, int64_t n);

// Whether a stored dtype can feed a kernel computing in `work` without a conversion pass:
// the same dtype, or a half type widened to f32 per tile.
inline bool loads_directly(Dtype stored, Dtype work) {
    return stored == work || (work == Dtype::f32 && (stored == Dtype::f16 || stored == Dtype::bf16));
}

// out = kernel(x) elementwise over out's shape (x has the same shape). `work` is the kernel's
// input type and `result` its output type; x's dtype must load directly into work, and out's
// dtype is result or (when result is f32) a half type narrowed on store.
void run_unary(Tensor const& out, Dtype result, Tensor const& x, Dtype work, UnaryKernel kernel, bool parallel);
// out = kernel(a, b) with a and b broadcast to out's shape; the same dtype rules for both inputs.
void run_binary(Tensor const& out, Dtype result, Tensor const& a, Tensor const& b, Dtype work, BinaryKernel kernel,
                bool parallel = true);

}  // namespace platform::tensor::kernels
