#include <cblas.h>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include <algorithm>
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
// Key sequences longer than this (with no probe asked) are taken in chunks of kChunkKeys keys.
constexpr int64_t kChunkedKeys = 4096;
constexpr int64_t kChunkKeys = 1024;
// A block's keys are split over several pool tasks only in pieces of at least this many keys.
constexpr int64_t kMinSplitKeys = 256;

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

// The largest of x[0..n), eight lanes at a time: a plain running maximum is a dependent chain the
// compiler will not vectorise. NaN entries are skipped, as std::max(max, x) skips them.
inline float row_max(float const* x, int64_t n) {
    float lane[8];
    std::fill(lane, lane + 8, -INFINITY);
    int64_t j = 0;
#if defined(__AVX__)
    // maxps answers its second operand where either is NaN: the lane keeps its value.
    __m256 acc = _mm256_set1_ps(-INFINITY);
    for (; j + 8 <= n; j += 8) acc = _mm256_max_ps(_mm256_loadu_ps(x + j), acc);
    _mm256_storeu_ps(lane, acc);
#else
    for (; j + 8 <= n; j += 8)
        for (int i = 0; i < 8; ++i) lane[i] = x[j + i] > lane[i] ? x[j + i] : lane[i];
#endif
    float m = -INFINITY;
    for (float v : lane) m = std::max(m, v);
    for (; j < n; ++j) m = std::max(m, x[j]);
    return m;
}

// x[j] = exp(x[j] - m) over [0, n) and their sum: the exponentials in one vectorised pass, the
// sum in eight lanes (a single running sum would keep the exponentials scalar).
inline float exp_sum(float* x, int64_t n, float m) {
    for (int64_t j = 0; j < n; ++j) x[j] = kernels::fast_exp(x[j] - m);
    float lane[8] = {};
    int64_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (int i = 0; i < 8; ++i) lane[i] += x[j + i];
    float sum = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; j < n; ++j) sum += x[j];
    return sum;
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

// scores[rows, width] = scale * Q[rows] K[keys]^T, K's rows read as stored.
void block_scores(Prepared const& p, float const* qp, int64_t ldq, char const* kp, int64_t ldk, float* sc,
                  int64_t rows, int64_t width, float scale) {
    if (p.k.dtype() == Dtype::f32 && rows == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, int(width), int(p.d), scale, reinterpret_cast<float const*>(kp),
                    int(ldk), qp, 1, 0.0f, sc, 1);
    else if (p.k.dtype() == Dtype::f32 && rows > kernels::kSmallRows)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(width), int(p.d), scale, qp, int(ldq),
                    reinterpret_cast<float const*>(kp), int(ldk), 0.0f, sc, int(width));
    else {
        // Half keys (or a few query rows): K's rows are read as stored, widened per tile.
        kernels::gemm_mixed(qp, ldq, {kp, p.k.dtype(), ldk, true}, sc, width, rows, width, p.d, 0.0f);
        for (int64_t i = 0; i < rows * width; ++i) sc[i] *= scale;
    }
}

// out[rows, dv] = weights[rows, width] V[keys] + beta out, V's rows read as stored.
void block_values(Prepared const& p, float const* w, char const* vp, int64_t ldv, float* out, int64_t rows,
                  int64_t width, float beta) {
    if (p.v.dtype() == Dtype::f32 && rows == 1)
        cblas_sgemv(CblasRowMajor, CblasTrans, int(width), int(p.dv), 1.0f, reinterpret_cast<float const*>(vp),
                    int(ldv), w, 1, beta, out, 1);
    else if (p.v.dtype() == Dtype::f32 && rows > kernels::kSmallRows)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(rows), int(p.dv), int(width), 1.0f, w, int(width),
                    reinterpret_cast<float const*>(vp), int(ldv), beta, out, int(p.dv));
    else
        kernels::gemm_mixed(w, width, {vp, p.v.dtype(), ldv, false}, out, p.dv, rows, p.dv, width, beta);
}

// One block of query rows over keys kmin .. kmax - 1 taken kChunkKeys at a time: per row a running
// maximum and sum, the accumulated output rescaled whenever the maximum grows. Leaves the
// unnormalised sums in acc [rows, dv] and each row's maximum and sum of exponentials in mrow and
// srow (-inf and 0 for a row that sees none of these keys).
void chunked_partial(Prepared const& p, int64_t bi, int64_t hi, int64_t kh, int64_t l0, int64_t rows, int64_t kmin,
                     int64_t kmax, float scale, float const* qb, char const* kb, char const* vb, float* acc,
                     float* mrow, float* srow) {
    thread_local std::vector<float> sc;
    sc.resize(size_t(rows * kChunkKeys));
    std::fill(acc, acc + rows * p.dv, 0.0f);
    std::fill(mrow, mrow + rows, -INFINITY);
    std::fill(srow, srow + rows, 0.0f);
    size_t const ksz = p.k.itemsize(), vsz = p.v.itemsize();
    int64_t const ldq = p.l > 1 ? p.q.strides()[2] : p.d, ldk = p.k.strides()[2], ldv = p.v.strides()[2];
    float const* qp = qb + row_offset(p.q, bi, hi, l0);
    for (int64_t c0 = kmin; c0 < kmax; c0 += kChunkKeys) {
        int64_t const cw = std::min(kmax, c0 + kChunkKeys) - c0;
        block_scores(p, qp, ldq, kb + size_t(row_offset(p.k, bi, kh, c0)) * ksz, ldk, sc.data(), rows, cw, scale);
        for (int64_t r = 0; r < rows; ++r) {
            float* row = sc.data() + r * cw;
            int64_t const li = l0 + r;
            int64_t const end = p.causal ? std::clamp<int64_t>(li + 1 + p.s - p.l, kmin, kmax) : kmax;
            int64_t const first = window_first_key(li + p.s - p.l, p.window, end);
            int64_t const lo = std::clamp<int64_t>(first - c0, 0, cw), hi_ = std::clamp<int64_t>(end - c0, 0, cw);
            if (p.mask.valid() && hi_ > lo) {
                int64_t ms = p.mask.strides()[3];
                int64_t moff = p.mask.offset() + bi * p.mask.strides()[0] + hi * p.mask.strides()[1] +
                               li * p.mask.strides()[2] + (c0 + lo) * ms;
                if (p.mask_bool) {
                    bool const* m = static_cast<bool const*>(p.mask.storage()->data()) + moff;
                    for (int64_t j = 0; j < hi_ - lo; ++j)
                        if (!m[j * ms]) row[lo + j] = -INFINITY;
                } else {
                    float const* m = static_cast<float const*>(p.mask.storage()->data()) + moff;
                    for (int64_t j = 0; j < hi_ - lo; ++j) row[lo + j] += m[j * ms];
                }
            }
            float const mx = hi_ > lo ? row_max(row + lo, hi_ - lo) : -INFINITY;
            if (mx == -INFINITY) {
                std::fill(row, row + cw, 0.0f);
                continue;
            }
            float const m_new = std::max(mrow[r], mx);
            if (mrow[r] != -INFINITY && m_new > mrow[r]) {
                float const alpha = kernels::fast_exp(mrow[r] - m_new);
                srow[r] *= alpha;
                for (int64_t e = 0; e < p.dv; ++e) acc[r * p.dv + e] *= alpha;
            }
            mrow[r] = m_new;
            std::fill(row, row + lo, 0.0f);
            std::fill(row + hi_, row + cw, 0.0f);
            srow[r] += exp_sum(row + lo, hi_ - lo, m_new);
        }
        block_values(p, sc.data(), vb + size_t(row_offset(p.v, bi, kh, c0)) * vsz, ldv, acc, rows, cw, 1.0f);
    }
}

// The same over all the block's keys, normalised into o. Rows that see no key give NaN, as the
// whole-row softmax does.
void chunked_block(Prepared const& p, int64_t bi, int64_t hi, int64_t kh, int64_t l0, int64_t rows, int64_t kmin,
                   int64_t kmax, float scale, float const* qb, char const* kb, char const* vb, float* o) {
    thread_local std::vector<float> acc, mrow, srow;
    acc.resize(size_t(rows * p.dv));
    mrow.resize(size_t(rows));
    srow.resize(size_t(rows));
    chunked_partial(p, bi, hi, kh, l0, rows, kmin, kmax, scale, qb, kb, vb, acc.data(), mrow.data(), srow.data());
    for (int64_t r = 0; r < rows; ++r) {
        float const sum = srow[size_t(r)];
        float const inv = sum > 0 ? 1.0f / sum : NAN;
        for (int64_t e = 0; e < p.dv; ++e) o[r * p.dv + e] = sum > 0 ? acc[size_t(r * p.dv + e)] * inv : NAN;
    }
}

// Blocks of lb query rows with their keys in `splits` pieces: one pool task per (batch, head,
// block, piece) leaves the piece's running-softmax partials, then each row's pieces are merged
// (rescaled to the largest maximum) into ob. A row that sees no key in any piece gives NaN.
void attention_split(Prepared const& p, int64_t lb, int64_t blocks, int64_t splits, float scale, float const* qb,
                     char const* kb, char const* vb, float* ob) {
    int64_t const units = p.b * p.h * blocks, group = p.h / p.hkv;
    std::vector<float> acc(size_t(units * splits * lb * p.dv)), mx(size_t(units * splits * lb)),
        sum(size_t(units * splits * lb));
    auto range = [&](int64_t u, int64_t* l0, int64_t* rows, int64_t* kmin, int64_t* kmax) {
        int64_t const blk = u % blocks;
        *l0 = blk * lb;
        int64_t const l1 = std::min(p.l, *l0 + lb);
        *rows = l1 - *l0;
        *kmax = p.causal ? std::clamp<int64_t>(l1 + p.s - p.l, 0, p.s) : p.s;
        *kmin = window_first_key(*l0 + p.s - p.l, p.window, *kmax);
    };
    runtime::row_pool().parallel_for(units * splits, 1, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            int64_t const u = t / splits, piece = t % splits;
            int64_t const bi = u / (p.h * blocks), hi = (u / blocks) % p.h;
            int64_t l0, rows, kmin, kmax;
            range(u, &l0, &rows, &kmin, &kmax);
            int64_t const len = (kmax - kmin + splits - 1) / splits;
            int64_t const k0 = std::min(kmax, kmin + piece * len), k1 = std::min(kmax, k0 + len);
            size_t const at = size_t(t * lb);
            chunked_partial(p, bi, hi, hi / group, l0, rows, k0, k1, scale, qb, kb, vb, acc.data() + at * size_t(p.dv),
                            mx.data() + at, sum.data() + at);
        }
    });
    for (int64_t u = 0; u < units; ++u) {
        int64_t const bi = u / (p.h * blocks), hi = (u / blocks) % p.h;
        int64_t l0, rows, kmin, kmax;
        range(u, &l0, &rows, &kmin, &kmax);
        float* o = ob + ((bi * p.h + hi) * p.l + l0) * p.dv;
        for (int64_t r = 0; r < rows; ++r) {
            float m = -INFINITY;
            for (int64_t piece = 0; piece < splits; ++piece) m = std::max(m, mx[size_t((u * splits + piece) * lb + r)]);
            float total = 0;
            float* orow = o + r * p.dv;
            std::fill(orow, orow + p.dv, 0.0f);
            if (m != -INFINITY) {
                for (int64_t piece = 0; piece < splits; ++piece) {
                    size_t const at = size_t((u * splits + piece) * lb + r);
                    if (mx[at] == -INFINITY) continue;
                    float const w = kernels::fast_exp(mx[at] - m);
                    total += w * sum[at];
                    float const* a = acc.data() + at * size_t(p.dv);
                    for (int64_t e = 0; e < p.dv; ++e) orow[e] += w * a[e];
                }
            }
            float const inv = total > 0 ? 1.0f / total : NAN;
            for (int64_t e = 0; e < p.dv; ++e) orow[e] = total > 0 ? orow[e] * inv : NAN;
        }
    }
}

// The blocked kernel: per (batch, head, block of query rows) the scores of the block, the
// softmax and the product with V, with an optional copy of the scores or weights of the block.
Tensor attention_blocked(Prepared const& p, Tensor const& q_in, double scale, Probe const& probe) {
    init_blas();
    Tensor out = empty({p.b, p.h, p.l, p.dv}, Dtype::f32);
    if (out.size() == 0) return astype(out, is_floating(q_in.dtype()) ? q_in.dtype() : Dtype::f32);
    int threads = runtime::row_pool().thread_count();
    // Long key sequences without a probe go through the keys a chunk at a time with a running
    // softmax, so a block keeps enough query rows for a real product however long S is (a strip of
    // whole score rows would hold only kScoreBlockFloats / S rows: 5 for 23 000 keys).
    bool const chunked = !probe.data && p.s > kChunkedKeys;
    int64_t lb = chunked ? 64 : std::clamp<int64_t>(kScoreBlockFloats / std::max<int64_t>(1, p.s), 1, 128);
    lb = std::min(lb, p.l);
    while (lb > 8 && p.b * p.h * ((p.l + lb - 1) / lb) < 2 * threads) lb = (lb + 1) / 2;
    int64_t blocks = (p.l + lb - 1) / lb;
    int64_t group = p.h / p.hkv;
    // Few query rows over many keys (a decode step over a cache or an encoder's output) would give
    // each thread one head at most, and the step waits for the slowest: split each block's keys
    // into pieces with their own running softmax and merge the pieces after.
    int64_t splits = 1;
    int64_t const units = p.b * p.h * blocks;
    // Below the size at which the products stay on the caller (a decode step's self attention over
    // a short cache: 8 heads, 101 keys, 103 424 multiply-adds), the pool's round trip costs more
    // than the heads take, and on a loaded machine the caller waits for a worker that has been
    // descheduled holding one head.
    bool const tiny = double(p.b) * double(p.h) * double(p.l) * double(p.s) * double(p.d + p.dv) < 262144.0;
    if (!tiny && !probe.data && threads > 1 && !runtime::RowPool::in_task() && units < 2 * threads)
        splits = std::max<int64_t>(1, std::min<int64_t>((4 * threads + units - 1) / units, p.s / kMinSplitKeys));
    float const* qb = static_cast<float const*>(p.q.storage()->data());
    char const* kb = static_cast<char const*>(p.k.storage()->data());
    char const* vb = static_cast<char const*>(p.v.storage()->data());
    size_t ksz = p.k.itemsize(), vsz = p.v.itemsize();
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
            if (chunked) {
                chunked_block(p, bi, hi, kh, l0, rows, kmin, kmax, fscale, qb, kb, vb, o);
                continue;
            }
            if (int64_t(scores.size()) < rows * width) scores.resize(size_t(rows * width));
            float* sc = scores.data();
            float const* qp = qb + row_offset(p.q, bi, hi, l0);
            char const* kp = kb + size_t(row_offset(p.k, bi, kh, kmin)) * ksz;
            char const* vp = vb + size_t(row_offset(p.v, bi, kh, kmin)) * vsz;
            block_scores(p, qp, ldq, kp, ldk, sc, rows, width, fscale);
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
                float mx = row_max(row, visible);
                if (visible == 0 || mx == -INFINITY) {
                    // Nothing to attend to: the softmax is 0/0, as in the reference.
                    for (int64_t j = 0; j < width; ++j) row[j] = NAN;
                    if (prow && probe.kind == AttentionProbe::weights) std::fill(prow, prow + p.s, NAN);
                    continue;
                }
                float sum = exp_sum(row, visible, mx);
                float inv = 1.0f / sum;
                for (int64_t j = 0; j < visible; ++j) row[j] *= inv;
                for (int64_t j = visible; j < width; ++j) row[j] = 0.0f;
                if (prow && probe.kind == AttentionProbe::weights) {
                    std::fill(prow, prow + kmin, 0.0f);
                    std::copy(row, row + width, prow + kmin);
                    std::fill(prow + kmax, prow + p.s, 0.0f);
                }
            }
            block_values(p, sc, vp, ldv, o, rows, width, 0.0f);
        }
    };
    if (splits > 1) {
        attention_split(p, lb, blocks, splits, fscale, qb, kb, vb, ob);
        return astype(out, is_floating(q_in.dtype()) ? q_in.dtype() : Dtype::f32);
    }
    runtime::row_pool().parallel_for(units, tiny ? units : 1, task);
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
