#pragma once

// Scalar math shared by the optimised kernels and their reference twins. fast_exp is a
// polynomial that the compiler vectorises (about 2 ulp over the float range); the reference
// twins use std::exp.

#include <bit>
#include <cmath>
#include <cstdint>

namespace platform::tensor::kernels {

inline float fast_exp(float x) {
    // exp(x) = 2^n * exp(r), r = x - n ln2 in [-ln2/2, ln2/2]. 2^n is applied as two factors so
    // results below the smallest normal come out as the subnormals expf gives, and arguments
    // past the float range give an exact 0 or inf (masked scores must weigh exactly nothing).
    float xc = x < -104.0f ? -104.0f : (x > 88.8f ? 88.8f : x);
    float n = __builtin_floorf(xc * 1.44269504088896341f + 0.5f);
    float r = xc - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    int32_t ni = int32_t(n);
    int32_t n1 = ni >> 1, n2 = ni - n1;
    float y = p * std::bit_cast<float>((n1 + 127) << 23) * std::bit_cast<float>((n2 + 127) << 23);
    y = x < -103.97208f ? 0.0f : y;
    y = x > 88.72283f ? __builtin_inff() : y;
    return x != x ? x : y;
}

// erf with at most 1.5e-7 absolute error (Abramowitz and Stegun 7.1.26), vectorisable.
inline float fast_erf(float x) {
    float ax = x < 0 ? -x : x;
    float t = 1.0f / (1.0f + 0.3275911f * ax);
    float p = 1.061405429f;
    p = p * t - 1.453152027f;
    p = p * t + 1.421413741f;
    p = p * t - 0.284496736f;
    p = p * t + 0.254829592f;
    float y = 1.0f - p * t * fast_exp(-ax * ax);
    return x < 0 ? -y : y;
}
inline float fast_gelu(float x) { return 0.5f * x * (1.0f + fast_erf(x * 0.70710678118654752f)); }

inline float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }
inline float geluf(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }
inline float gelu_tanhf(float x) {
    return 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
}
inline float softplusf(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

inline float erfinvf(float x) {
    // Giles' single-precision approximation, then one Newton step.
    if (x <= -1.0f) return x == -1.0f ? -INFINITY : NAN;
    if (x >= 1.0f) return x == 1.0f ? INFINITY : NAN;
    float w = -std::log((1.0f - x) * (1.0f + x)), p;
    if (w < 5.0f) {
        w -= 2.5f;
        p = 2.81022636e-08f;
        p = 3.43273939e-07f + p * w;
        p = -3.5233877e-06f + p * w;
        p = -4.39150654e-06f + p * w;
        p = 0.00021858087f + p * w;
        p = -0.00125372503f + p * w;
        p = -0.00417768164f + p * w;
        p = 0.246640727f + p * w;
        p = 1.50140941f + p * w;
    } else {
        w = std::sqrt(w) - 3.0f;
        p = -0.000200214257f;
        p = 0.000100950558f + p * w;
        p = 0.00134934322f + p * w;
        p = -0.00367342844f + p * w;
        p = 0.00573950773f + p * w;
        p = -0.0076224613f + p * w;
        p = 0.00943887047f + p * w;
        p = 1.00167406f + p * w;
        p = 2.83297682f + p * w;
    }
    double y = double(p) * x;
    double err = std::erf(y) - x;
    y -= err / (1.1283791670955126 * std::exp(-y * y));
    return float(y);
}

}  // namespace platform::tensor::kernels
