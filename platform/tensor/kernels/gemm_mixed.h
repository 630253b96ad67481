#pragma once

// Products of f32 activations with weights stored as f32, f16 or bf16, for the shapes where BLAS
// alone does badly: a few rows (M up to 8: a token step, a CFG pair, beams), which are bound by
// reading the weight once, and half weights of any M, which are widened a tile at a time inside
// the product instead of whole ahead of it. The weight stays in its stored orientation.

#include <cstdint>

#include "platform/tensor/dtype.h"

namespace platform::tensor::kernels {

// The most rows the register-blocked small-M kernel takes.
constexpr int64_t kSmallRows = 8;

// A [K, N] weight operand: element (k, n) at data[n * ld + k] when `trans` (the [N, K] rows of a
// Linear weight seen through a transposed view), else at data[k * ld + n].
struct WeightView {
    void const* data;
    Dtype dtype;  // f32, f16 or bf16
    int64_t ld;
    bool trans;
};

// C[M, N] = A[M, K] W[K, N] + beta C. A is f32 with unit column stride and row stride lda; C has
// row stride ldc. Spreads over the row pool unless called from inside a pool task.
void gemm_mixed(float const* a, int64_t lda, WeightView w, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k,
                float beta);

// The scalar twin (f64 accumulation, one element at a time).
void gemm_mixed_reference(float const* a, int64_t lda, WeightView w, float* c, int64_t ldc, int64_t m, int64_t n,
                          int64_t k, float beta);

}  // namespace platform::tensor::kernels
