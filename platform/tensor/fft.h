#pragma once

// Discrete Fourier transforms along one axis with NumPy's conventions: forward unnormalised,
// inverse scaled by 1/n; `n` crops or zero-pads the axis first (-1 keeps its length). Any length
// (FFTW underneath); f32 compute, complex64 results.

#include "platform/tensor/array.h"

namespace platform::tensor {

// Real input -> n/2 + 1 complex bins.
Tensor rfft(Tensor const& x, int64_t n = -1, int axis = -1);
// n/2 + 1 complex bins -> n real samples (n defaults to 2 * (bins - 1)).
Tensor irfft(Tensor const& z, int64_t n = -1, int axis = -1);
// Complex (or real, widened) input -> n complex bins.
Tensor fft(Tensor const& z, int64_t n = -1, int axis = -1);
// Inverse of fft, with the 1/n scaling.
Tensor ifft(Tensor const& z, int64_t n = -1, int axis = -1);

}  // namespace platform::tensor
