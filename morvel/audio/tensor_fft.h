#pragma once

// One-dimensional FFTs of batches of complex signals held as tensors, and the one-sided FFT of
// batches of real signals. Every step on signal data is a tensor operation; the host only builds
// twiddle, DFT-matrix and index tables, which it keeps in process-wide caches.
//
// A complex tensor is a float tensor whose last axis has length 2 (real, imaginary); a batch of
// signals is [B, n, 2], transformed along axis 1. The forward transform uses e^(-2πi·jk/n), the
// inverse e^(+2πi·jk/n) with the factor 1/n. Each element type (f32, f16) is its own backend
// instance with its own plan cache; host tables are shared.
//
// Thread: any thread; every transform of the process runs under one registry lock, one at a time.
// The lower operations (everything but fft_c2c_1d and rfft_batched) expect that lock to be held.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "morvel/audio/device.h"
#include "platform/tensor/tensor.h"

namespace morvel::tensor_fft {

using platform::tensor::Dtype;
using platform::tensor::Tensor;

// One plan per transform length and direction; immutable once built.
struct FftPlan1DB {
    std::optional<Tensor> bluestein_spectrum;           // [1, m, 2], lengths that are not powers of two
    std::optional<Tensor> real_twiddles_forward;        // [h, 2], even n >= 6
    std::optional<Tensor> real_twiddles_inverse;        // [h, 2], even n >= 6
    std::optional<std::vector<Tensor>> stage_twiddles;  // powers of two: [L/2, 2] for L = 2, 4, ..., n
    size_t n = 0;
    size_t m = 0;  // n, or the Bluestein working length (power of two >= 2n - 1)

    // Builds the plan of length n (n >= 1) for one direction in the given element type.
    static FftPlan1DB make(size_t n, bool inverse, Dtype dtype, Device device);
};

// The plans and cached tensors of one backend instance. Its user holds the registry lock.
struct FftPlanCache1D {
    Device device;
    Dtype dtype = Dtype::f32;
    std::map<std::pair<size_t, bool>, FftPlan1DB> plans;
    std::map<std::pair<size_t, bool>, Tensor> dft_matrices;
    std::map<std::tuple<size_t, size_t, bool>, Tensor> mr_twiddles;

    // The plan for (n, inverse), built on first request.
    FftPlan1DB const& get(size_t n, bool inverse);
};

// ---- public transforms (take the registry lock) ----------------------------------------------

// The transform of x [B, N, 2] along axis 1 (axis must be -2 or 1) with length n (default N: cut
// or zero-extended to n). Wrong axes or layouts abort.
Tensor fft_c2c_1d(Tensor const& x, std::optional<size_t> n, int axis, bool inverse);

// One-sided forward transform of every row of a real tensor [B, n] (n >= 1): [B, n/2 + 1, 2].
Tensor rfft_batched(Tensor const& x);

// ---- lower operations (registry lock held by the caller) -------------------------------------

Tensor fft_c2c_1d_auto(Tensor const& x, std::optional<size_t> n, int axis, bool inverse,
                       FftPlanCache1D& cache);
Tensor fft_c2c_1d_apply(Tensor const& x, FftPlan1DB const& plan, bool inverse);
// Iterative radix-2 transform; n a power of two.
Tensor fft_c2c_1d_pow2(Tensor const& x, size_t n, bool inverse);
Tensor reorder_bit_reverse(Tensor const& x);
Tensor complex_mul(Tensor const& a, Tensor const& b);
Tensor complex_scale(Tensor const& x, float s);
Tensor complex_from_real_imag(Tensor const& re, Tensor const& im);
// [B, n, 2]: the first n samples of x [B, N, 2], or x followed by zeros.
Tensor pad_complex_1d(Tensor const& x, size_t n);
// [n, 2] from x [N, 2] likewise.
Tensor pad_complex_1d_single(Tensor const& x, size_t n);

// Bluestein chirp a [n, 2] (phase sign s) and b sequence [2n - 1, 2] in the given element type.
Tensor chirp_vec(size_t n, Dtype dtype, float sign);
Tensor bluestein_b(size_t n, Dtype dtype, float sign);
// Stand-alone Bluestein transform of x [B, n, 2] (host copy of the b spectrum cached).
Tensor fft_c2c_1d_bluestein(Tensor const& x, size_t n, bool inverse);
// Mixed-radix (5, 4, 3) recursion with cached device tables, both directions.
Tensor fft_c2c_1d_recursive_cached(Tensor const& x, size_t n, bool inverse, FftPlanCache1D& cache);
// The same recursion, forward only, with tables uploaded at every call.
Tensor fft_c2c_1d_recursive(Tensor const& x, size_t n);
// DFT of size r (3, 4 or 5) along axis 1 of y [B, r, J, 2].
Tensor small_dft_axis1_cached(Tensor const& y, size_t r, bool inverse, FftPlanCache1D& cache);
Tensor small_dft_axis1(Tensor const& y, size_t r);

// Real-input twiddles of length n (forward, inverse) [h, 2], h = (n/2 - 1)/2; absent for n < 6.
std::pair<std::optional<Tensor>, std::optional<Tensor>> compute_real_twiddles(size_t n, Dtype dtype);

// ---- introspection for tests and benchmarks --------------------------------------------------

struct PlanCacheCounts {
    bool exists = false;
    size_t plans = 0, dft_matrices = 0, mr_twiddles = 0;
};
// The counts of one element type's plan cache.
PlanCacheCounts plan_cache_counts(Dtype dtype);
// Whether the Bluestein host cache holds (n, m, inverse).
bool bfft_cache_contains(size_t n, size_t m, bool inverse);
// Number of entries of each host table cache: twiddles, b spectra, DFT matrices, mixed-radix.
std::tuple<size_t, size_t, size_t, size_t> host_cache_sizes();

}  // namespace morvel::tensor_fft
