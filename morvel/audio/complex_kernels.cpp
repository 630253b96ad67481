#include "morvel/audio/complex_kernels.h"

#include <vector>

#include "morvel/audio/fatal.h"
#include "platform/runtime/row_pool.h"

namespace morvel::tensor_fft::kernels {

namespace pt = platform::tensor;

namespace {

// Rows of roughly this many complex values go to one chunk of the row pool.
constexpr int64_t kGrain = 8192;

int64_t grain_rows(int64_t row_length) {
    return std::max<int64_t>(1, kGrain / std::max<int64_t>(1, row_length));
}

}  // namespace

Tensor complex_mul(Tensor const& a, Tensor const& b) {
    MORVEL_ASSERT(a.dtype() == pt::Dtype::f32 && b.dtype() == pt::Dtype::f32 && a.ndim() == b.ndim() &&
                  a.shape(-1) == 2);
    pt::Shape const shape = pt::broadcast_shapes(a.shape(), b.shape());
    Tensor const A = pt::broadcast_to(a, shape), Bv = pt::broadcast_to(b, shape);
    Tensor out = pt::empty(shape, pt::Dtype::f32);
    int const R = int(shape.size());
    // Rows: every axis but the last two; a row runs along axis R - 2.
    int64_t const inner = R >= 2 ? shape[size_t(R - 2)] : 1;
    int64_t const rows = pt::shape_size(shape) / (2 * inner);
    int64_t const sa_in = R >= 2 ? A.strides()[size_t(R - 2)] : 0,
                  sb_in = R >= 2 ? Bv.strides()[size_t(R - 2)] : 0;
    int64_t const sa_c = A.strides()[size_t(R - 1)], sb_c = Bv.strides()[size_t(R - 1)];
    float const* pa = A.data<float const>();
    float const* pb = Bv.data<float const>();
    float* po = out.data<float>();
    platform::runtime::row_pool().parallel_for(rows, grain_rows(inner), [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            // Offsets of row r through the outer axes.
            int64_t rem = r, oa = 0, ob = 0;
            for (int ax = R - 3; ax >= 0; --ax) {
                int64_t const len = shape[size_t(ax)];
                int64_t const i = rem % len;
                rem /= len;
                oa += i * A.strides()[size_t(ax)];
                ob += i * Bv.strides()[size_t(ax)];
            }
            float* o = po + r * inner * 2;
            for (int64_t k = 0; k < inner; ++k) {
                float const* x = pa + oa + k * sa_in;
                float const* y = pb + ob + k * sb_in;
                float const ar = x[0], ai = x[sa_c], br = y[0], bi = y[sb_c];
                o[2 * k] = ar * br - ai * bi;
                o[2 * k + 1] = ar * bi + ai * br;
            }
        }
    });
    return out;
}

Tensor butterfly_stage(Tensor const& y_in, size_t L, Tensor const& twiddles) {
    MORVEL_ASSERT(y_in.dtype() == pt::Dtype::f32 && y_in.ndim() == 3);
    Tensor const y = pt::contiguous(y_in);
    Tensor const tw = pt::contiguous(pt::reshape(twiddles, {-1, 2}));
    int64_t const n = y.shape(1);
    int64_t const h = int64_t(L / 2);
    int64_t const groups = y.shape(0) * (n / int64_t(L));
    Tensor out = pt::empty(y.shape(), pt::Dtype::f32);
    float const* src = y.data<float const>();
    float const* w = tw.data<float const>();
    float* dst = out.data<float>();
    platform::runtime::row_pool().parallel_for(
        groups, grain_rows(int64_t(L)), [&](int64_t begin, int64_t end) {
            for (int64_t g = begin; g < end; ++g) {
                float const* e = src + g * int64_t(L) * 2;
                float const* o = e + h * 2;
                float* lo = dst + g * int64_t(L) * 2;
                float* hi = lo + h * 2;
                for (int64_t k = 0; k < h; ++k) {
                    float const tr = o[2 * k] * w[2 * k] - o[2 * k + 1] * w[2 * k + 1];
                    float const ti = o[2 * k] * w[2 * k + 1] + o[2 * k + 1] * w[2 * k];
                    lo[2 * k] = e[2 * k] + tr;
                    lo[2 * k + 1] = e[2 * k + 1] + ti;
                    hi[2 * k] = e[2 * k] - tr;
                    hi[2 * k + 1] = e[2 * k + 1] - ti;
                }
            }
        });
    return out;
}

namespace {

template <int R>
void small_dft_rows(float const* src, float const* w, float const* tw, float scale, float* dst, int64_t J,
                    int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
        float const* yb = src + b * R * J * 2;
        float* zb = dst + b * R * J * 2;
        for (int64_t j = 0; j < J; ++j) {
            float xr[R], xi[R];
            for (int q = 0; q < R; ++q) {
                float const yr = yb[(q * J + j) * 2], yi = yb[(q * J + j) * 2 + 1];
                if (tw != nullptr) {
                    float const tr = tw[(q * J + j) * 2], ti = tw[(q * J + j) * 2 + 1];
                    xr[q] = yr * tr - yi * ti;
                    xi[q] = yr * ti + yi * tr;
                } else {
                    xr[q] = yr;
                    xi[q] = yi;
                }
            }
            for (int i = 0; i < R; ++i) {
                // Products summed in q order, as the broadcast product and sum would.
                float re = 0.0f, im = 0.0f;
                for (int q = 0; q < R; ++q) {
                    float const wr = w[(i * R + q) * 2], wi = w[(i * R + q) * 2 + 1];
                    re += wr * xr[q] - wi * xi[q];
                    im += wr * xi[q] + wi * xr[q];
                }
                zb[(i * J + j) * 2] = re * scale;
                zb[(i * J + j) * 2 + 1] = im * scale;
            }
        }
    }
}

}  // namespace

Tensor small_dft(Tensor const& y_in, Tensor const& W_in, float scale, Tensor const* twiddles) {
    MORVEL_ASSERT(y_in.dtype() == pt::Dtype::f32 && y_in.ndim() == 4);
    Tensor const y = pt::contiguous(y_in);
    Tensor const W = pt::contiguous(W_in);
    Tensor const T = twiddles ? pt::contiguous(*twiddles) : Tensor{};
    int64_t const B = y.shape(0), r = y.shape(1), J = y.shape(2);
    MORVEL_ASSERT((r == 3 || r == 4 || r == 5) && W.shape(0) == r && W.shape(1) == r);
    if (T.valid()) MORVEL_ASSERT(T.dtype() == pt::Dtype::f32 && T.shape(0) == r && T.shape(1) == J);
    Tensor out = pt::empty(y.shape(), pt::Dtype::f32);
    float const* src = y.data<float const>();
    float const* w = W.data<float const>();
    float const* tw = T.valid() ? T.data<float const>() : nullptr;
    float* dst = out.data<float>();
    platform::runtime::row_pool().parallel_for(B, grain_rows(r * J), [&](int64_t begin, int64_t end) {
        if (r == 3)
            small_dft_rows<3>(src, w, tw, scale, dst, J, begin, end);
        else if (r == 4)
            small_dft_rows<4>(src, w, tw, scale, dst, J, begin, end);
        else
            small_dft_rows<5>(src, w, tw, scale, dst, J, begin, end);
    });
    return out;
}

Tensor real_untangle(Tensor const& Z_in, Tensor const* W_in) {
    MORVEL_ASSERT(Z_in.dtype() == pt::Dtype::f32 && Z_in.ndim() == 3);
    Tensor const Z = pt::contiguous(Z_in);
    int64_t const B = Z.shape(0), m = Z.shape(1);
    int64_t const h = (m - 1) / 2;
    Tensor W;
    if (m >= 3) {
        MORVEL_ASSERT(W_in != nullptr && W_in->shape(0) == h);
        W = pt::contiguous(*W_in);
    }
    Tensor out = pt::empty({B, m + 1, 2}, pt::Dtype::f32);
    float const* z = Z.data<float const>();
    float const* w = W.valid() ? W.data<float const>() : nullptr;
    float* dst = out.data<float>();
    platform::runtime::row_pool().parallel_for(B, grain_rows(m), [&](int64_t begin, int64_t end) {
        for (int64_t b = begin; b < end; ++b) {
            float const* zr = z + b * m * 2;
            float* o = dst + b * (m + 1) * 2;
            o[0] = zr[0] + zr[1];
            o[1] = 0.0f;
            o[2 * m] = zr[0] - zr[1];
            o[2 * m + 1] = 0.0f;
            for (int64_t k = 1; k <= h; ++k) {
                float const ar = zr[2 * k], ai = zr[2 * k + 1];
                float const br = zr[2 * (m - k)], bi = zr[2 * (m - k) + 1];
                float const s_re = ar + br, s_im = ai + bi, d_re = ar - br, d_im = ai - bi;
                float const w_re = w[2 * (k - 1)], w_im = w[2 * (k - 1) + 1];
                float const P = s_im * w_re + d_re * w_im;
                float const Q = s_im * w_im - d_re * w_re;
                o[2 * k] = s_re * 0.5f + P * 0.5f;
                o[2 * k + 1] = d_im * 0.5f + Q * 0.5f;
                o[2 * (m - k)] = s_re * 0.5f - P * 0.5f;
                o[2 * (m - k) + 1] = Q * 0.5f - d_im * 0.5f;
            }
            if (m % 2 == 0) {
                o[m] = zr[m];
                o[m + 1] = zr[m + 1] * -1.0f;
            }
        }
    });
    return out;
}

}  // namespace morvel::tensor_fft::kernels
