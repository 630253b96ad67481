#pragma once

// Fused dot products of packed quantised rows with a few input rows, for the memory-bound case of
// small batches: the weights are unpacked in registers and never written out. AVX2 paths when the
// build has them, scalar loops otherwise (the scalar loops are also the reference).

#include <cstdint>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace platform::tensor::kernels {

constexpr float kE2M1Table[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

// out[i] = sum_k x[i][k] * dequant(row)[k] for i < nx (nx <= 4). `xsum[i][g]` is the sum of x[i]
// over group g (for the affine bias term). bits 4 or 8; scales/biases are the row's group values.
inline void affine_row_dot(uint32_t const* row, float const* scales, float const* biases, int64_t n, int group,
                           int bits, float const* const* x, float const* const* xsum, int nx, float* out) {
    int64_t groups = n / group;
#if defined(__AVX2__) && defined(__FMA__)
    __m256 total[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256i const shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    __m256i const mask4 = _mm256_set1_epi32(15);
    uint8_t const* bytes = reinterpret_cast<uint8_t const*>(row);
    for (int64_t g = 0; g < groups; ++g) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        int64_t k0 = g * group;
        for (int64_t k = k0; k < k0 + group; k += 8) {
            __m256i q;
            if (bits == 4) {
                q = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(row[k / 8])), shifts), mask4);
            } else {
                q = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(bytes + k)));
            }
            __m256 qf = _mm256_cvtepi32_ps(q);
            for (int i = 0; i < nx; ++i) acc[i] = _mm256_fmadd_ps(qf, _mm256_loadu_ps(x[i] + k), acc[i]);
        }
        __m256 s = _mm256_set1_ps(scales[g]);
        for (int i = 0; i < nx; ++i) {
            total[i] = _mm256_fmadd_ps(acc[i], s, total[i]);
        }
    }
    for (int i = 0; i < nx; ++i) {
        __m128 lo = _mm256_castps256_ps128(total[i]), hi = _mm256_extractf128_ps(total[i], 1);
        __m128 v = _mm_add_ps(lo, hi);
        v = _mm_add_ps(v, _mm_movehl_ps(v, v));
        v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
        float r = _mm_cvtss_f32(v);
        for (int64_t g = 0; g < groups; ++g) r += biases[g] * xsum[i][g];
        out[i] = r;
    }
#else
    int per = 32 / bits;
    uint32_t mask = (1u << bits) - 1u;
    for (int i = 0; i < nx; ++i) {
        float r = 0;
        for (int64_t g = 0; g < groups; ++g) {
            float dot = 0;
            for (int64_t k = g * group; k < (g + 1) * group; ++k)
                dot += float((row[k / per] >> (bits * (k % per))) & mask) * x[i][k];
            r += scales[g] * dot + biases[g] * xsum[i][g];
        }
        out[i] = r;
    }
#endif
}

// The mxfp4 form: e2m1 codes, one power-of-two scale per group of 32.
inline void mxfp4_row_dot(uint32_t const* row, float const* scales, int64_t n, float const* const* x, int nx,
                          float* out) {
    int64_t groups = n / 32;
#if defined(__AVX2__) && defined(__FMA__)
    __m256 const table = _mm256_loadu_ps(kE2M1Table);
    __m256i const shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    __m256i const mask3 = _mm256_set1_epi32(7);
    __m256i const bit3 = _mm256_set1_epi32(8);
    __m256 total[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int64_t g = 0; g < groups; ++g) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int64_t k = g * 32; k < g * 32 + 32; k += 8) {
            __m256i q = _mm256_srlv_epi32(_mm256_set1_epi32(int(row[k / 8])), shifts);
            __m256 mag = _mm256_permutevar8x32_ps(table, _mm256_and_si256(q, mask3));
            __m256i sign = _mm256_slli_epi32(_mm256_and_si256(q, bit3), 28);
            __m256 v = _mm256_xor_ps(mag, _mm256_castsi256_ps(sign));
            for (int i = 0; i < nx; ++i) acc[i] = _mm256_fmadd_ps(v, _mm256_loadu_ps(x[i] + k), acc[i]);
        }
        __m256 s = _mm256_set1_ps(scales[g]);
        for (int i = 0; i < nx; ++i) total[i] = _mm256_fmadd_ps(acc[i], s, total[i]);
    }
    for (int i = 0; i < nx; ++i) {
        __m128 lo = _mm256_castps256_ps128(total[i]), hi = _mm256_extractf128_ps(total[i], 1);
        __m128 v = _mm_add_ps(lo, hi);
        v = _mm_add_ps(v, _mm_movehl_ps(v, v));
        v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
        out[i] = _mm_cvtss_f32(v);
    }
#else
    for (int i = 0; i < nx; ++i) {
        float r = 0;
        for (int64_t g = 0; g < groups; ++g) {
            float dot = 0;
            for (int64_t k = g * 32; k < g * 32 + 32; ++k) {
                uint32_t c = (row[k / 8] >> (4 * (k % 8))) & 15u;
                float v = kE2M1Table[c & 7u];
                dot += ((c & 8u) ? -v : v) * x[i][k];
            }
            r += scales[g] * dot;
        }
        out[i] = r;
    }
#endif
}

}  // namespace platform::tensor::kernels
