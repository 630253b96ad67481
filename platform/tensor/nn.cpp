#include "platform/tensor/nn.h"

#include <cblas.h>

#include <cmath>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/kernels/gemm_mixed.h"
#include "platform/tensor/kernels/half.h"
#include "platform/tensor/kernels/rows.h"
#include "platform/tensor/kernels/math.h"
#include "platform/tensor/kernels/strided.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {

Tensor relu(Tensor const& x) { return unary(x, UnaryOp::relu); }
Tensor relu6(Tensor const& x) { return unary(x, UnaryOp::relu6); }
Tensor relu_squared(Tensor const& x) { return unary(x, UnaryOp::relu_squared); }
Tensor leaky_relu(Tensor const& x, double slope) {
    return where(greater(x, scalar(0, x.dtype())), x, multiply(x, scalar(slope, x.dtype())));
}
Tensor elu(Tensor const& x, double alpha) {
    if (alpha == 1.0) return unary(x, UnaryOp::elu);
    return where(greater(x, scalar(0, x.dtype())), x, multiply(expm1(x), scalar(alpha, x.dtype())));
}
Tensor silu(Tensor const& x) { return unary(x, UnaryOp::silu); }
Tensor gelu(Tensor const& x) { return unary(x, UnaryOp::gelu); }
Tensor gelu_approx(Tensor const& x) { return unary(x, UnaryOp::gelu_tanh); }
Tensor mish(Tensor const& x) { return unary(x, UnaryOp::mish); }
Tensor softplus(Tensor const& x) { return unary(x, UnaryOp::softplus); }
Tensor snake(Tensor const& x, Tensor const& alpha) {
    Tensor s = sin(multiply(x, alpha));
    return add(x, multiply(reciprocal(add(alpha, scalar(1e-9, alpha.dtype()))), square(s)));
}
Tensor prelu(Tensor const& x, Tensor const& weight) {
    Tensor zero = scalar(0, x.dtype());
    return add(maximum(x, zero), multiply(weight, minimum(x, zero)));
}
Tensor glu(Tensor const& x, int axis) {
    auto halves = split(x, 2, axis);
    return multiply(halves[0], sigmoid(halves[1]));
}

// ---- normalisation ---------------------------------------------------------------------------

namespace {

std::vector<float> param_or(std::optional<Tensor> const& t, int64_t n, float fill, char const* what) {
    if (!t) return std::vector<float>(size_t(n), fill);
    TENSOR_CHECK(t->size() == n, "{} has {} elements for a last axis of {}", what, t->size(), n);
    return t->to_vector<float>();
}

}  // namespace

Tensor layer_norm(Tensor const& x, std::optional<Tensor> const& weight, std::optional<Tensor> const& bias, double eps) {
    int64_t n = x.shape(-1);
    std::vector<float> w = param_or(weight, n, 1.0f, "layer_norm weight");
    std::vector<float> b = param_or(bias, n, 0.0f, "layer_norm bias");
    float e = float(eps);
    Tensor out = kernels::map_rows(x, [&](float const* in, float* o, int64_t len) {
        float s = 0;
        for (int64_t i = 0; i < len; ++i) s += in[i];
        float mean = s / float(len);
        float v = 0;
        for (int64_t i = 0; i < len; ++i) {
            float d = in[i] - mean;
            v += d * d;
        }
        float inv = 1.0f / std::sqrt(v / float(len) + e);
        for (int64_t i = 0; i < len; ++i) o[i] = (in[i] - mean) * inv * w[i] + b[i];
    });
    return astype(out, is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
}

Tensor layer_norm_reference(Tensor const& x, std::optional<Tensor> const& weight, std::optional<Tensor> const& bias,
                            double eps) {
    Tensor xf = astype(x, Dtype::f32);
    Tensor m = mean(xf, -1, true);
    Tensor v = var(xf, -1, true);
    Tensor y = multiply(subtract(xf, m), rsqrt(add(v, scalar(eps))));
    if (weight) y = multiply(y, *weight);
    if (bias) y = add(y, *bias);
    return astype(y, is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
}

Tensor rms_norm(Tensor const& x, std::optional<Tensor> const& weight, double eps) {
    int64_t n = x.shape(-1);
    std::vector<float> w = param_or(weight, n, 1.0f, "rms_norm weight");
    float e = float(eps);
    Tensor out = kernels::map_rows(x, [&](float const* in, float* o, int64_t len) {
        float s = 0;
        for (int64_t i = 0; i < len; ++i) s += in[i] * in[i];
        float inv = 1.0f / std::sqrt(s / float(len) + e);
        for (int64_t i = 0; i < len; ++i) o[i] = in[i] * inv * w[i];
    });
    return astype(out, is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
}

Tensor rms_norm_reference(Tensor const& x, std::optional<Tensor> const& weight, double eps) {
    Tensor xf = astype(x, Dtype::f32);
    Tensor y = multiply(xf, rsqrt(add(mean(square(xf), -1, true), scalar(eps))));
    if (weight) y = multiply(y, *weight);
    return astype(y, is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
}

Tensor group_norm(Tensor const& x, int groups, std::optional<Tensor> const& weight, std::optional<Tensor> const& bias,
                  double eps) {
    TENSOR_CHECK(x.ndim() >= 2, "group_norm needs [B, ..., C], got {}", shape_string(x.shape()));
    int64_t c = x.shape(-1);
    TENSOR_CHECK(groups > 0 && c % groups == 0, "group_norm: {} channels in {} groups", c, groups);
    std::vector<float> w = param_or(weight, c, 1.0f, "group_norm weight");
    std::vector<float> bv = param_or(bias, c, 0.0f, "group_norm bias");
    Tensor xf = contiguous(astype(x, Dtype::f32));
    int64_t nb = x.shape(0), positions = nb ? xf.size() / (nb * c) : 0, cg = c / groups;
    float const* xp = xf.data<float const>();
    // Pass 1: per item and group, the sum and sum of squares (f64) over chunks of positions.
    int64_t chunk = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, c));
    int64_t chunks = (positions + chunk - 1) / chunk;
    std::vector<double> part(size_t(nb * chunks * groups * 2), 0.0);
    auto stats = [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            int64_t bi = t / chunks, ch = t % chunks;
            double* acc = part.data() + t * groups * 2;
            for (int64_t p = ch * chunk; p < std::min(positions, (ch + 1) * chunk); ++p) {
                float const* row = xp + (bi * positions + p) * c;
                for (int g = 0; g < groups; ++g) {
                    float s = 0, q = 0;
                    for (int64_t j = g * cg; j < (g + 1) * cg; ++j) {
                        s += row[j];
                        q += row[j] * row[j];
                    }
                    acc[2 * g] += s;
                    acc[2 * g + 1] += q;
                }
            }
        }
    };
    runtime::row_pool().parallel_for(nb * chunks, 1, stats);
    // Per (item, channel): y = x * scale + shift folds the statistics and the affine.
    std::vector<float> scale(size_t(nb * c)), shift(size_t(nb * c));
    double count = double(positions * cg);
    for (int64_t bi = 0; bi < nb; ++bi)
        for (int g = 0; g < groups; ++g) {
            double s = 0, q = 0;
            for (int64_t ch = 0; ch < chunks; ++ch) {
                s += part[size_t(((bi * chunks + ch) * groups + g) * 2)];
                q += part[size_t(((bi * chunks + ch) * groups + g) * 2 + 1)];
            }
            double mean = count > 0 ? s / count : 0.0;
            double var = count > 0 ? std::max(0.0, q / count - mean * mean) : 0.0;
            double inv = 1.0 / std::sqrt(var + eps);
            for (int64_t j = g * cg; j < (g + 1) * cg; ++j) {
                scale[size_t(bi * c + j)] = float(inv * w[size_t(j)]);
                shift[size_t(bi * c + j)] = float(bv[size_t(j)] - mean * inv * w[size_t(j)]);
            }
        }
    // Pass 2: the normalised output.
    Tensor out = empty(xf.shape(), Dtype::f32);
    float* o = out.data<float>();
    auto apply = [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
            int64_t bi = r / std::max<int64_t>(1, positions);
            float const* sc = scale.data() + bi * c;
            float const* sh = shift.data() + bi * c;
            float const* row = xp + r * c;
            float* orow = o + r * c;
            for (int64_t j = 0; j < c; ++j) orow[j] = row[j] * sc[j] + sh[j];
        }
    };
    int64_t rows = nb * positions;
    if (rows * c >= kernels::kParallelElements) runtime::row_pool().parallel_for(rows, chunk, apply);
    else apply(0, rows);
    return astype(out, is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
}

Tensor batch_norm(Tensor const& x, Tensor const& running_mean, Tensor const& running_var,
                  std::optional<Tensor> const& weight, std::optional<Tensor> const& bias, double eps) {
    Tensor xf = astype(x, Dtype::f32);
    Tensor scale = rsqrt(add(astype(running_var, Dtype::f32), scalar(eps)));
    if (weight) scale = multiply(scale, *weight);
    Tensor shift = negative(multiply(astype(running_mean, Dtype::f32), scale));
    if (bias) shift = add(shift, *bias);
    return astype(add(multiply(xf, scale), shift), is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
}

// ---- rope ------------------------------------------------------------------------------------

namespace {
std::vector<float> rope_inv_freqs(int dims, std::optional<double> base, std::optional<Tensor> const& freqs) {
    int half = dims / 2;
    std::vector<float> inv(static_cast<size_t>(half));
    if (freqs) {
        TENSOR_CHECK(freqs->size() == half, "rope: {} freqs for {} dims", freqs->size(), dims);
        std::vector<float> f = freqs->to_vector<float>();
        for (int i = 0; i < half; ++i) inv[i] = 1.0f / f[i];
    } else {
        double b = base.value_or(10000.0);
        for (int i = 0; i < half; ++i) inv[i] = float(std::pow(b, -2.0 * i / dims));
    }
    return inv;
}
}  // namespace

Tensor rope(Tensor const& x, int dims, bool traditional, std::optional<double> base, double scale, int64_t offset,
            std::optional<Tensor> const& freqs) {
    TENSOR_CHECK(x.ndim() >= 2, "rope needs [..., L, D], got {}", shape_string(x.shape()));
    int64_t d = x.shape(-1), l = x.shape(-2);
    TENSOR_CHECK(dims > 0 && dims % 2 == 0 && dims <= d, "rope: {} dims of {} features", dims, d);
    std::vector<float> inv = rope_inv_freqs(dims, base, freqs);
    int half = dims / 2;
    // cos/sin table [L, half], shared by every row.
    std::vector<float> cs(size_t(l * half)), sn(size_t(l * half));
    for (int64_t p = 0; p < l; ++p)
        for (int i = 0; i < half; ++i) {
            float theta = float(double(offset + p) * scale) * inv[i];
            cs[p * half + i] = std::cos(theta);
            sn[p * half + i] = std::sin(theta);
        }
    // Row r of the flattened [..., L, D] input sits at position r % L.
    Tensor out = kernels::map_rows(x, [&](float const* xi, float* yo, int64_t, int64_t r) {
        int64_t p = r % l;
        float const* c = cs.data() + p * half;
        float const* s = sn.data() + p * half;
        if (traditional) {
            for (int i = 0; i < half; ++i) {
                float a = xi[2 * i], bb = xi[2 * i + 1];
                yo[2 * i] = a * c[i] - bb * s[i];
                yo[2 * i + 1] = a * s[i] + bb * c[i];
            }
        } else {
            for (int i = 0; i < half; ++i) {
                float a = xi[i], bb = xi[i + half];
                yo[i] = a * c[i] - bb * s[i];
                yo[i + half] = a * s[i] + bb * c[i];
            }
        }
        for (int64_t i = dims; i < d; ++i) yo[i] = xi[i];
    });
    return astype(out, is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
}

Tensor rope_reference(Tensor const& x, int dims, bool traditional, std::optional<double> base, double scale,
                      int64_t offset, std::optional<Tensor> const& freqs) {
    int64_t d = x.shape(-1), l = x.shape(-2);
    std::vector<float> inv = rope_inv_freqs(dims, base, freqs);
    int half = dims / 2;
    Tensor xf = astype(x, Dtype::f32);
    Tensor pos = multiply(add(arange(double(0), double(l), 1, Dtype::f32), scalar(double(offset))), scalar(scale));
    Tensor theta = multiply(reshape(pos, {l, 1}), from_vector(inv, {1, half}));
    Tensor c = cos(theta), s = sin(theta);
    Tensor a, b;
    if (traditional) {
        Tensor pairs = reshape(slice(xf, -1, 0, dims), [&] { Shape sh = xf.shape(); sh.back() = half; sh.push_back(2); return sh; }());
        a = squeeze(slice(pairs, -1, 0, 1), -1);
        b = squeeze(slice(pairs, -1, 1, 2), -1);
        Tensor ra = subtract(multiply(a, c), multiply(b, s));
        Tensor rb = add(multiply(a, s), multiply(b, c));
        Tensor rot = reshape(stack({ra, rb}, -1), [&] { Shape sh = xf.shape(); sh.back() = dims; return sh; }());
        return astype(concatenate({rot, slice(xf, -1, dims, d)}, -1), is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
    }
    a = slice(xf, -1, 0, half);
    b = slice(xf, -1, half, dims);
    Tensor ra = subtract(multiply(a, c), multiply(b, s));
    Tensor rb = add(multiply(a, s), multiply(b, c));
    return astype(concatenate({ra, rb, slice(xf, -1, dims, d)}, -1), is_floating(x.dtype()) ? x.dtype() : Dtype::f32);
}

// ---- linear, embedding, lstm -----------------------------------------------------------------

Tensor linear(Tensor const& x, Tensor const& weight, std::optional<Tensor> const& bias) {
    TENSOR_CHECK(weight.ndim() == 2 && weight.shape(1) == x.shape(-1), "linear: input {} with weight {}",
                 shape_string(x.shape()), shape_string(weight.shape()));
    if (bias) return addmm(*bias, x, transpose(weight));
    return matmul(x, transpose(weight));
}

Tensor embedding(Tensor const& table, Tensor const& ids) { return take(table, ids, 0); }

std::pair<Tensor, Tensor> lstm(Tensor const& x_in, Tensor const& wx, Tensor const& wh, std::optional<Tensor> const& bias,
                               std::optional<Tensor> const& h0, std::optional<Tensor> const& c0) {
    bool batched = x_in.ndim() == 3;
    Tensor x = batched ? x_in : expand_dims(x_in, 0);
    TENSOR_CHECK(x.ndim() == 3, "lstm input must be [B, T, in] or [T, in], got {}", shape_string(x_in.shape()));
    int64_t bsz = x.shape(0), steps = x.shape(1), hidden = wh.shape(-1);
    TENSOR_CHECK(wx.ndim() == 2 && wx.shape(0) == 4 * hidden && wx.shape(1) == x.shape(2) && wh.shape(0) == 4 * hidden,
                 "lstm: input {} with wx {} and wh {}", shape_string(x.shape()), shape_string(wx.shape()),
                 shape_string(wh.shape()));
    // Every step's input projection in one product; the recurrence then only multiplies by wh,
    // read in its stored [4H, H] orientation into one gate buffer reused by every step.
    Tensor xw = contiguous(linear(astype(x, Dtype::f32), astype(wx, Dtype::f32), bias));  // [B, T, 4H]
    Tensor whc = contiguous(wh.dtype() == Dtype::f16 || wh.dtype() == Dtype::bf16 ? wh : astype(wh, Dtype::f32));
    Tensor h = h0 ? contiguous(broadcast_to(astype(*h0, Dtype::f32), {bsz, hidden})) : zeros({bsz, hidden});
    Tensor c = c0 ? contiguous(broadcast_to(astype(*c0, Dtype::f32), {bsz, hidden})) : zeros({bsz, hidden});
    Tensor hs = empty({bsz, steps, hidden}), cs = empty({bsz, steps, hidden});
    float const* xp = xw.data<float const>();
    float* hsp = hs.data<float>();
    float* csp = cs.data<float>();
    std::vector<float> hv = h.to_vector<float>(), cv = c.to_vector<float>();
    std::vector<float> gates(size_t(bsz * 4 * hidden));
    kernels::WeightView whv{whc.raw_data(), whc.dtype(), hidden, true};
    for (int64_t t = 0; t < steps; ++t) {
        float* gp = gates.data();
        if (bsz <= kernels::kSmallRows || whc.dtype() != Dtype::f32) {
            kernels::gemm_mixed(hv.data(), hidden, whv, gp, 4 * hidden, bsz, 4 * hidden, hidden, 0.0f);
        } else {
            init_blas();
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(bsz), int(4 * hidden), int(hidden), 1.0f,
                        hv.data(), int(hidden), whc.data<float const>(), int(hidden), 0.0f, gp, int(4 * hidden));
        }
        for (int64_t b = 0; b < bsz; ++b) {
            float const* xr = xp + (b * steps + t) * 4 * hidden;
            float const* gr = gp + b * 4 * hidden;
            for (int64_t j = 0; j < hidden; ++j) {
                float i = kernels::sigmoidf(xr[j] + gr[j]);
                float f = kernels::sigmoidf(xr[hidden + j] + gr[hidden + j]);
                float gg = std::tanh(xr[2 * hidden + j] + gr[2 * hidden + j]);
                float o = kernels::sigmoidf(xr[3 * hidden + j] + gr[3 * hidden + j]);
                float cn = f * cv[b * hidden + j] + i * gg;
                float hn = o * std::tanh(cn);
                cv[b * hidden + j] = cn;
                hv[b * hidden + j] = hn;
                hsp[(b * steps + t) * hidden + j] = hn;
                csp[(b * steps + t) * hidden + j] = cn;
            }
        }
    }
    if (!batched) return {squeeze(hs, 0), squeeze(cs, 0)};
    return {hs, cs};
}

}  // namespace platform::tensor
