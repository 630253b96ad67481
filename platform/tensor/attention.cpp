#include <cblas.h>

#include <cmath>
#include <vector>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/attention_window.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/kernels/gemm_mixed.h"
#include "platform/tensor/kernels/math.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {
namespace {

// Scores of one block of query rows live in a per-thread buffer of about this many floats, so a
// 1500-frame encoder or a long alignment never holds more than a strip of its score matrix.
constexpr int64_t kScoreBlockFloats = 128 * 1024;

struct Prepared {
    Tensor q, k, v, mask;  // f32 with unit last stride; mask broadcast to [B, H, L, S] or null
    bool mask_bool = false;
    bool causal = false;
    int64_t window = 0;  // > 0: causal with a window (keys before it are skipped whole)
    int64_t b, h, hkv, l, s, d, dv;
};

// f32 or a half dtype (keys and values stay as stored and are widened per block) with a unit last
// stride.
Tensor unit_last(Tensor const& t, bool keep_half) {
    bool half = t.dtype() == Dtype::f16 || t.dtype() == Dtype::bf16;
    Tensor f = half && keep_half ? t : astype(t, Dtype::f32);
    bool rows_ok = f.shape(2) <= 1 || f.strides()[2] >= f.shape(3);
    bool heads_ok = f.strides()[0] >= 0 && f.strides()[1] >= 0;
    if ((f.strides().back() != 1 && f.shape(-1) != 1) || !rows_ok || !heads_ok) f = contiguous(f);
    return f;
}

Prepared prepare(Tensor const& q, Tensor const& k, Tensor const& v, AttentionMask const& mask) {
    TENSOR_CHECK(q.ndim() == 4 && k.ndim() == 4 && v.ndim() == 4,
                 "scaled_dot_product_attention needs 4-d q, k, v, got {}, {}, {}", shape_string(q.shape()),
                 shape_string(k.shape()), shape_string(v.shape()));
    Prepared p;
    p.b = q.shape(0);
    p.h = q.shape(1);
    p.l = q.shape(2);
    p.d = q.shape(3);
    p.hkv = k.shape(1);
    p.s = k.shape(2);
    p.dv = v.shape(3);
    TENSOR_CHECK(k.shape(0) == p.b && v.shape(0) == p.b && v.shape(1) == p.hkv && v.shape(2) == p.s &&
                     k.shape(3) == p.d && p.hkv > 0 && p.h % p.hkv == 0,
                 "scaled_dot_product_attention: q {}, k {}, v {} do not fit", shape_string(q.shape()),
                 shape_string(k.shape()), shape_string(v.shape()));
    p.q = unit_last(q, false);
    p.k = unit_last(k, true);
    p.v = unit_last(v, true);
    p.causal = mask.kind == AttentionMask::Kind::causal || mask.kind == AttentionMask::Kind::causal_window;
    if (mask.kind == AttentionMask::Kind::causal_window) p.window = checked_window(mask.window);
    if (mask.kind == AttentionMask::Kind::array) {
        p.mask_bool = mask.array.dtype() == Dtype::boolean;
        p.mask = broadcast_to(p.mask_bool ? mask.array : astype(mask.array, Dtype::f32), {p.b, p.h, p.l, p.s});
    }
    return p;
}

// Element offset of row r (axis 2) of batch b, head h.
inline int64_t row_offset(Tensor const& t, int64_t b, int64_t h, int64_t r) {
    return t.offset() + b * t.strides()[0] + h * t.strides()[1] + r * t.strides()[2];
}

}  // namespace

namespace {

// Where the per-head probe rows go: weights [B, heads.size(), L, S] for the selected heads.
struct Probe {
    AttentionProbe kind = AttentionProbe::weights;
    float* data = nullptr;        // null: no probe
    std::vector<int64_t> slot;    // per head: its index in the probe, or -1
    int64_t count = 0;
};

// The blocked kernel: per (batch, head, block of query rows) the scores of the block, the
// softmax and the product with V, with an optional copy of the scores or weights of the block.
Tensor attention_blocked(Prepared const& p, Tensor const& q_in, double scale, Probe const& probe) {
    init_blas();
    Tensor out = empty({p.b, p.h, p.l, p.dv}, Dtype::f32);
    if (out.size() == 0) return astype(out, is_floating(q_in.dtype()) ? q_in.dtype() : Dtype::f32);
    int threads = runtime::row_pool().thread_count();
    int64_t lb = std::clamp<int64_t>(kScoreBlockFloats / std::max<int64_t>(1, p.s), 1, 128);
    lb = std::min(lb, p.l);
    while (lb > 8 && p.b * p.h * ((p.l + lb - 1) / lb) < 2 * threads) lb = (lb + 1) / 2;
    int64_t blocks = (p.l + lb - 1) / lb;
    int64_t group = p.h / p.hkv;
    float const* qb = static_cast<float const*>(p.q.storage()->data());
    char const* kb = static_cast<char const*>(p.k.storage()->data());
    char const* vb = static_cast<char const*>(p.v.storage()->data());
    size_t ksz = p.k.itemsize(), vsz = p.v.itemsize();
    bool kf32 = p.k.dtype() == Dtype::f32, vf32 = p.v.dtype() == Dtype::f32;
    float* ob = out.data<float>();
    int64_t ldq = p.l > 1 ? p.q.strides()[2] : p.d, ldk = p.s > 1 ? p.k.strides()[2] : p.d;
    int64_t ldv = p.s > 1 ? p.v.strides()[2] : p.dv;
    float fscale = float(scale);
    auto task = [&](int64_t t0, int64_t t1) {
        thread_local std::vector<float> scores;
        for (int64_t t = t0; t < t1; ++t) {
            int64_t bi = t / (p.h * blocks), hi = (t / blocks) % p.h, blk = t % blocks;
            int64_t kh = hi / group;
            int64_t l0 = blk * lb, l1 = std::min(p.l, l0 + lb), rows = l1 - l0;
            // Keys any row of the block can see: all, or up to the last row's diagonal.
            int64_t kmax = p.causal ? std::clamp<int64_t>(l1 + p.s - p.l, 0, p.s) : p.s;
            // With a window, keys before the first row's window are never scored: the block's
            // scores cover keys kmin .. kmax - 1 only.
            int64_t kmin = window_first_key(l0 + p.s - p.l, p.window, kmax);
            int64_t width = kmax - kmin;
            float* o = ob + ((bi * p.h + hi) * p.l + l0) * p.dv;
            int64_t slot = probe.data ? probe.slot[size_t(hi)] : -1;
            float* pr = slot >= 0 ? probe.data + ((bi * probe.count + slot) * p.l + l0) * p.s : nullptr;
            if (kmax == 0) {
                std::fill(o, o + rows * p.dv, NAN);
                if (pr) {
                    float fill = probe.kind == AttentionProbe::scores ? -INFINITY : NAN;
                    std::fill(pr, pr + rows * p.s, fill);
                }
                continue;
            }
            if (int64_t(scores.size()) < rows * width) scores.resize(size_t(rows * width));
            float* sc = scores.data();
            float const* qp = qb + row_offset(p.q, bi, hi, l0);
            char const* kp = kb + size_t(row_offset(p.k, bi, kh, kmin)) * ksz;
            char const* vp = vb + size_t(row_offset(p.v, bi, kh, kmin)) * vsz;
            if (kf32 && rows == 1)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, int(width), int(p.d), fscale, reinterpret_cast<float const*>(kp),
                            int(ldk), qp, 1, 0.0f, sc, 1);
            else if (kf32 && rows > kernels::kSmallRows)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(width), int(p.d), fscale, qp,
                            int(ldq), reinterpret_cast<float const*>(kp), int(ldk), 0.0f, sc, int(width));
            else {
                // Half keys (or a few query rows): K's rows are read as stored, widened per tile.
                kernels::gemm_mixed(qp, ldq, {kp, p.k.dtype(), ldk, true}, sc, width, rows, width, p.d, 0.0f);
                for (int64_t i = 0; i < rows * width; ++i) sc[i] *= fscale;
            }
            for (int64_t r = 0; r < rows; ++r) {
                // Columns are keys kmin + j; the row sees keys first .. kmin + visible - 1.
                float* row = sc + r * width;
                int64_t li = l0 + r;
                int64_t visible = (p.causal ? std::clamp<int64_t>(li + 1 + p.s - p.l, kmin, kmax) : kmax) - kmin;
                int64_t first = window_first_key(li + p.s - p.l, p.window, kmin + visible) - kmin;
                for (int64_t j = 0; j < first; ++j) row[j] = -INFINITY;
                if (p.mask.valid()) {
                    int64_t moff = p.mask.offset() + bi * p.mask.strides()[0] + hi * p.mask.strides()[1] +
                                   li * p.mask.strides()[2];
                    int64_t ms = p.mask.strides()[3];
                    moff += kmin * ms;
                    if (p.mask_bool) {
                        bool const* m = static_cast<bool const*>(p.mask.storage()->data()) + moff;
                        for (int64_t j = 0; j < visible; ++j)
                            if (!m[j * ms]) row[j] = -INFINITY;
                    } else {
                        float const* m = static_cast<float const*>(p.mask.storage()->data()) + moff;
                        for (int64_t j = 0; j < visible; ++j) row[j] += m[j * ms];
                    }
                }
                float* prow = pr ? pr + r * p.s : nullptr;
                if (prow && probe.kind == AttentionProbe::scores) {
                    std::fill(prow, prow + kmin, -INFINITY);
                    std::copy(row, row + visible, prow + kmin);
                    std::fill(prow + kmin + visible, prow + p.s, -INFINITY);
                }
                float mx = -INFINITY;
                for (int64_t j = 0; j < visible; ++j) mx = std::max(mx, row[j]);
                if (visible == 0 || mx == -INFINITY) {
                    // Nothing to attend to: the softmax is 0/0, as in the reference.
                    for (int64_t j = 0; j < width; ++j) row[j] = NAN;
                    if (prow && probe.kind == AttentionProbe::weights) std::fill(prow, prow + p.s, NAN);
                    continue;
                }
                float sum = 0;
                for (int64_t j = 0; j < visible; ++j) {
                    float e = kernels::fast_exp(row[j] - mx);
                    row[j] = e;
                    sum += e;
                }
                float inv = 1.0f / sum;
                for (int64_t j = 0; j < visible; ++j) row[j] *= inv;
                for (int64_t j = visible; j < width; ++j) row[j] = 0.0f;
                if (prow && probe.kind == AttentionProbe::weights) {
                    std::fill(prow, prow + kmin, 0.0f);
                    std::copy(row, row + width, prow + kmin);
                    std::fill(prow + kmax, prow + p.s, 0.0f);
                }
            }
            if (vf32 && rows == 1)
                cblas_sgemv(CblasRowMajor, CblasTrans, int(width), int(p.dv), 1.0f, reinterpret_cast<float const*>(vp),
                            int(ldv), sc, 1, 0.0f, o, 1);
            else if (vf32 && rows > kernels::kSmallRows)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(rows), int(p.dv), int(width), 1.0f, sc,
                            int(width), reinterpret_cast<float const*>(vp), int(ldv), 0.0f, o, int(p.dv));
            else
                kernels::gemm_mixed(sc, width, {vp, p.v.dtype(), ldv, false}, o, p.dv, rows, p.dv, width, 0.0f);
        }
    };
    runtime::row_pool().parallel_for(p.b * p.h * blocks, 1, task);
    return astype(out, is_floating(q_in.dtype()) ? q_in.dtype() : Dtype::f32);
}

}  // namespace

Tensor scaled_dot_product_attention(Tensor const& q, Tensor const& k, Tensor const& v, double scale,
                                    AttentionMask const& mask) {
    Prepared p = prepare(q, k, v, mask);
    return attention_blocked(p, q, scale, {});
}

AttentionWithProbe scaled_dot_product_attention_with_probe(Tensor const& q, Tensor const& k, Tensor const& v,
                                                           double scale, AttentionMask const& mask,
                                                           AttentionProbe kind, std::vector<int> const& heads) {
    Prepared p = prepare(q, k, v, mask);
    Probe probe;
    probe.kind = kind;
    probe.slot.assign(size_t(p.h), -1);
    if (heads.empty()) {
        for (int64_t h = 0; h < p.h; ++h) probe.slot[size_t(h)] = h;
        probe.count = p.h;
    } else {
        for (int h : heads) {
            TENSOR_CHECK(h >= 0 && h < p.h, "attention probe: head {} of {}", h, p.h);
            TENSOR_CHECK(probe.slot[size_t(h)] < 0, "attention probe: head {} asked twice", h);
            probe.slot[size_t(h)] = probe.count++;
        }
    }
    AttentionWithProbe r;
    r.probe = empty({p.b, probe.count, p.l, p.s}, Dtype::f32);
    probe.data = r.probe.data<float>();
    r.out = attention_blocked(p, q, scale, probe);
    return r;
}

Tensor scaled_dot_product_attention_reference(Tensor const& q, Tensor const& k, Tensor const& v, double scale,
                                              AttentionMask const& mask) {
    Prepared p = prepare(q, k, v, mask);
    Tensor qc = contiguous(p.q), kc = contiguous(astype(p.k, Dtype::f32)), vc = contiguous(astype(p.v, Dtype::f32));
    Tensor mc = p.mask.valid() ? contiguous(p.mask) : Tensor();
    Tensor out = empty({p.b, p.h, p.l, p.dv}, Dtype::f32);
    float const* qp = qc.data<float const>();
    float const* kp = kc.data<float const>();
    float const* vp = vc.data<float const>();
    float* o = out.data<float>();
    std::vector<double> w(size_t(p.s));
    for (int64_t b = 0; b < p.b; ++b)
        for (int64_t h = 0; h < p.h; ++h) {
            int64_t kh = h / (p.h / p.hkv);
            for (int64_t i = 0; i < p.l; ++i) {
                double mx = -INFINITY;
                for (int64_t j = 0; j < p.s; ++j) {
                    double s = 0;
                    for (int64_t t = 0; t < p.d; ++t)
                        s += double(qp[((b * p.h + h) * p.l + i) * p.d + t]) * kp[((b * p.hkv + kh) * p.s + j) * p.d + t];
                    s *= scale;
                    if (p.causal && j > i + p.s - p.l) s = -INFINITY;
                    if (p.window > 0 && j < window_first_key(i + p.s - p.l, p.window, p.s)) s = -INFINITY;
                    if (mc.valid()) {
                        int64_t mi = ((b * p.h + h) * p.l + i) * p.s + j;
                        if (p.mask_bool) {
                            if (!mc.data<bool const>()[mi]) s = -INFINITY;
                        } else {
                            s += mc.data<float const>()[mi];
                        }
                    }
                    w[j] = s;
                    mx = std::max(mx, s);
                }
                double sum = 0;
                for (int64_t j = 0; j < p.s; ++j) {
                    w[j] = std::exp(w[j] - mx);
                    sum += w[j];
                }
                for (int64_t e = 0; e < p.dv; ++e) {
                    double acc = 0;
                    for (int64_t j = 0; j < p.s; ++j) acc += w[j] / sum * vp[((b * p.hkv + kh) * p.s + j) * p.dv + e];
                    o[((b * p.h + h) * p.l + i) * p.dv + e] = float(acc);
                }
            }
        }
    return astype(out, is_floating(q.dtype()) ? q.dtype() : Dtype::f32);
}

}  // namespace platform::tensor
