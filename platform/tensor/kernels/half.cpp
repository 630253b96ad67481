#include "platform/tensor/kernels/half.h"

#include <cstring>

namespace platform::tensor::kernels {

void widen_f16(uint16_t const* in, float* out, int64_t n) {
    int64_t i = 0;
#ifdef FENDRA_TENSOR_AVX2
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, load8_f16(in + i));
#endif
    for (; i < n; ++i) out[i] = f16_to_float(in[i]);
}

void widen_bf16(uint16_t const* in, float* out, int64_t n) {
    int64_t i = 0;
#ifdef FENDRA_TENSOR_AVX2
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, load8_bf16(in + i));
#endif
    for (; i < n; ++i) out[i] = bf16_bits_to_float(in[i]);
}

void narrow_f16(float const* in, uint16_t* out, int64_t n) {
    int64_t i = 0;
#ifdef FENDRA_TENSOR_AVX2
    // The hardware rounds to nearest even and overflows to inf, as float_to_f16 does.
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
#endif
    for (; i < n; ++i) out[i] = float_to_f16(in[i]);
}

void narrow_bf16(float const* in, uint16_t* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = bf16(in[i]).bits;
}

void widen(Dtype d, void const* in, int64_t in_stride, float* out, int64_t n) {
    if (d == Dtype::f32) {
        float const* p = static_cast<float const*>(in);
        if (in_stride == 1) std::memcpy(out, p, size_t(n) * sizeof(float));
        else for (int64_t i = 0; i < n; ++i) out[i] = p[i * in_stride];
        return;
    }
    uint16_t const* p = static_cast<uint16_t const*>(in);
    if (in_stride == 1) {
        if (d == Dtype::f16) widen_f16(p, out, n);
        else widen_bf16(p, out, n);
        return;
    }
    if (d == Dtype::f16) for (int64_t i = 0; i < n; ++i) out[i] = f16_to_float(p[i * in_stride]);
    else for (int64_t i = 0; i < n; ++i) out[i] = bf16_bits_to_float(p[i * in_stride]);
}

void narrow(Dtype d, float const* in, void* out, int64_t out_stride, int64_t n) {
    if (d == Dtype::f32) {
        float* p = static_cast<float*>(out);
        if (out_stride == 1) std::memcpy(p, in, size_t(n) * sizeof(float));
        else for (int64_t i = 0; i < n; ++i) p[i * out_stride] = in[i];
        return;
    }
    uint16_t* p = static_cast<uint16_t*>(out);
    if (out_stride == 1) {
        if (d == Dtype::f16) narrow_f16(in, p, n);
        else narrow_bf16(in, p, n);
        return;
    }
    if (d == Dtype::f16) for (int64_t i = 0; i < n; ++i) p[i * out_stride] = float_to_f16(in[i]);
    else for (int64_t i = 0; i < n; ++i) p[i * out_stride] = bf16(in[i]).bits;
}

}  // namespace platform::tensor::kernels
