#pragma once

// Widening loads and narrowing stores between the half storage types and f32: F16C for f16 and a
// 16-bit shift for bf16 when the build has AVX2, scalar loops with the same rounding otherwise.
// Kernels that read half weights or activations call these per tile so nothing is converted
// whole ahead of the work.

#include <cstdint>

#include "platform/tensor/dtype.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define FENDRA_TENSOR_AVX2 1
#endif

namespace platform::tensor::kernels {

// Contiguous conversions of n elements.
void widen_f16(uint16_t const* in, float* out, int64_t n);
void widen_bf16(uint16_t const* in, float* out, int64_t n);
void narrow_f16(float const* in, uint16_t* out, int64_t n);
void narrow_bf16(float const* in, uint16_t* out, int64_t n);
// By dtype (f32 copies, f16, bf16); `in_stride` in elements.
void widen(Dtype d, void const* in, int64_t in_stride, float* out, int64_t n);
void narrow(Dtype d, float const* in, void* out, int64_t out_stride, int64_t n);

inline float bf16_bits_to_float(uint16_t b) { return std::bit_cast<float>(uint32_t(b) << 16); }

#ifdef FENDRA_TENSOR_AVX2
inline __m256 load8_f16(uint16_t const* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
}
inline __m256 load8_bf16(uint16_t const* p) {
    __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}
inline float hsum8(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}
#endif

}  // namespace platform::tensor::kernels
