#pragma once

// Fused kernels for the complex arithmetic of the FFTs: the operations tensor_fft composes from
// slices, products, sums and concatenations, each done here in one pass over the data, with the
// same float operations as the composed form. They serve f32 tensors; other element types take
// the composed form.
//
// Thread: any thread; the work is spread over the row pool.

#include <cstddef>

#include "platform/tensor/tensor.h"

namespace morvel::tensor_fft::kernels {

using platform::tensor::Tensor;

// Elementwise complex product of two f32 complex tensors of one rank whose shapes broadcast
// (strided and broadcast views are read in place); a contiguous result.
Tensor complex_mul(Tensor const& a, Tensor const& b);

// One radix-2 decimation-in-time stage over y [B, n, 2] (f32): for every group of L samples,
// out[k] = e + o·w[k] and out[k + L/2] = e - o·w[k], e and o the first and second halves.
Tensor butterfly_stage(Tensor const& y, size_t L, Tensor const& twiddles);

// Z[b, i, j] = scale · Σ_q W[i, q] · (y[b, q, j] · t[q, j]) for y [B, r, J, 2], W [r, r, 2] and the
// optional twiddles t [r, J, 2] (f32; r = 3, 4 or 5).
Tensor small_dft(Tensor const& y, Tensor const& W, float scale, Tensor const* twiddles = nullptr);

// The one-sided spectrum [B, m + 1, 2] of real rows of length n = 2m from Z [B, m, 2], the
// length-m transform of the rows packed as complex samples, and the forward real twiddles W
// [(m - 1)/2, 2] (absent for m < 3).
Tensor real_untangle(Tensor const& Z, Tensor const* W);

}  // namespace morvel::tensor_fft::kernels
