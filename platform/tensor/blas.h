#pragma once

#include <cstdint>

#include "platform/tensor/kernels/gemm_mixed.h"

namespace platform::tensor {

// Puts OpenBLAS in single-threaded mode (the row pool supplies the parallelism). Every entry that
// calls BLAS runs it first; idempotent and thread-safe.
void init_blas();

// C[M, N] (row stride ldc) = A[M, K] (f32, unit column stride, row stride lda) W + beta C, with W
// f32 or half in its stored orientation: the product `matmul` runs, spread over the row pool.
void gemm_rows(float const* a, int64_t lda, kernels::WeightView w, float* c, int64_t ldc, int64_t m, int64_t n,
               int64_t k, float beta = 0.0f);

}  // namespace platform::tensor
