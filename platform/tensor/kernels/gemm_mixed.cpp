#include "platform/tensor/kernels/gemm_mixed.h"

#include <cblas.h>

#include <algorithm>
#include <vector>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/check.h"
#include "platform/tensor/kernels/half.h"

namespace platform::tensor::kernels {
namespace {

template <class W>
inline float load1(W const* p) {
    if constexpr (std::is_same_v<W, float>) return *p;
    else if constexpr (std::is_same_v<W, f16>) return f16_to_float(p->bits);
    else return bf16_bits_to_float(p->bits);
}

#ifdef FENDRA_TENSOR_AVX2
template <class W>
inline __m256 load8(W const* p) {
    if constexpr (std::is_same_v<W, float>) return _mm256_loadu_ps(p);
    else if constexpr (std::is_same_v<W, f16>) return load8_f16(reinterpret_cast<uint16_t const*>(p));
    else return load8_bf16(reinterpret_cast<uint16_t const*>(p));
}
#endif

// Transposed weight, M rows: each weight row (one output column) is read once and dotted with
// the M activation rows; R weight rows at a time keep M * R independent accumulators.
template <class W, int M>
void small_m_trans(float const* a, int64_t lda, W const* w, int64_t ldw, int64_t n0, int64_t n1, int64_t k, float* c,
                   int64_t ldc, float beta) {
    constexpr int R = M == 1 ? 4 : (M == 2 ? 4 : (M <= 4 ? 2 : 1));
    int64_t n = n0;
#ifdef FENDRA_TENSOR_AVX2
    for (; n + R <= n1; n += R) {
        __m256 acc[M][R];
        for (int i = 0; i < M; ++i)
            for (int r = 0; r < R; ++r) acc[i][r] = _mm256_setzero_ps();
        int64_t kk = 0;
        // The next group's rows are fetched a cache line per row every 64 bytes read: the hardware
        // prefetcher alone left one core reading weights at 60-80 % of the rate it reaches with
        // them (one activation row, f16 512x51865 and bf16 1152x32768 from memory), about half with four.
        W const* ahead = w + std::min(n + R, n1 - R) * ldw;
        for (; kk + 8 <= k; kk += 8) {
            if ((kk * int64_t(sizeof(W))) % 64 == 0)
                for (int r = 0; r < R; ++r) _mm_prefetch(reinterpret_cast<char const*>(ahead + r * ldw + kk), _MM_HINT_T0);
            __m256 wv[R];
            for (int r = 0; r < R; ++r) wv[r] = load8(w + (n + r) * ldw + kk);
            for (int i = 0; i < M; ++i) {
                __m256 av = _mm256_loadu_ps(a + i * lda + kk);
                for (int r = 0; r < R; ++r) acc[i][r] = _mm256_fmadd_ps(av, wv[r], acc[i][r]);
            }
        }
        for (int i = 0; i < M; ++i)
            for (int r = 0; r < R; ++r) {
                float s = hsum8(acc[i][r]);
                for (int64_t t = kk; t < k; ++t) s += a[i * lda + t] * load1(w + (n + r) * ldw + t);
                float* cp = c + i * ldc + n + r;
                *cp = beta == 0 ? s : s + beta * *cp;
            }
    }
#endif
    for (; n < n1; ++n)
        for (int i = 0; i < M; ++i) {
            float s = 0;
            for (int64_t t = 0; t < k; ++t) s += a[i * lda + t] * load1(w + n * ldw + t);
            float* cp = c + i * ldc + n;
            *cp = beta == 0 ? s : s + beta * *cp;
        }
}

// Untransposed weight, M rows: the weight streams by rows of K while a strip of output columns
// accumulates in registers-sized tiles of a small buffer.
template <class W, int M>
void small_m_plain(float const* a, int64_t lda, W const* w, int64_t ldw, int64_t n0, int64_t n1, int64_t k, float* c,
                   int64_t ldc, float beta) {
    constexpr int64_t kStrip = 256;
    alignas(32) float acc[M][kStrip];
    for (int64_t s0 = n0; s0 < n1; s0 += kStrip) {
        int64_t len = std::min(kStrip, n1 - s0);
        for (int i = 0; i < M; ++i) std::fill(acc[i], acc[i] + len, 0.0f);
        for (int64_t kk = 0; kk < k; ++kk) {
            W const* row = w + kk * ldw + s0;
            int64_t j = 0;
#ifdef FENDRA_TENSOR_AVX2
            __m256 av[M];
            for (int i = 0; i < M; ++i) av[i] = _mm256_set1_ps(a[i * lda + kk]);
            for (; j + 8 <= len; j += 8) {
                __m256 wv = load8(row + j);
                for (int i = 0; i < M; ++i)
                    _mm256_store_ps(acc[i] + j, _mm256_fmadd_ps(av[i], wv, _mm256_load_ps(acc[i] + j)));
            }
#endif
            for (; j < len; ++j) {
                float wv = load1(row + j);
                for (int i = 0; i < M; ++i) acc[i][j] += a[i * lda + kk] * wv;
            }
        }
        for (int i = 0; i < M; ++i) {
            float* cp = c + i * ldc + s0;
            if (beta == 0) std::copy(acc[i], acc[i] + len, cp);
            else for (int64_t j = 0; j < len; ++j) cp[j] = acc[i][j] + beta * cp[j];
        }
    }
}

using SmallFn = void (*)(float const*, int64_t, void const*, int64_t, int64_t, int64_t, int64_t, float*, int64_t, float);

template <class W, int M, bool TRANS>
void small_entry(float const* a, int64_t lda, void const* w, int64_t ldw, int64_t n0, int64_t n1, int64_t k, float* c,
                 int64_t ldc, float beta) {
    if constexpr (TRANS) small_m_trans<W, M>(a, lda, static_cast<W const*>(w), ldw, n0, n1, k, c, ldc, beta);
    else small_m_plain<W, M>(a, lda, static_cast<W const*>(w), ldw, n0, n1, k, c, ldc, beta);
}

template <class W, bool TRANS>
SmallFn small_for_rows(int64_t m) {
    switch (m) {
    case 1: return &small_entry<W, 1, TRANS>;
    case 2: return &small_entry<W, 2, TRANS>;
    case 3: return &small_entry<W, 3, TRANS>;
    case 4: return &small_entry<W, 4, TRANS>;
    case 5: return &small_entry<W, 5, TRANS>;
    case 6: return &small_entry<W, 6, TRANS>;
    case 7: return &small_entry<W, 7, TRANS>;
    default: return &small_entry<W, 8, TRANS>;
    }
}

SmallFn small_kernel(Dtype d, bool trans, int64_t m) {
    switch (d) {
    case Dtype::f16: return trans ? small_for_rows<f16, true>(m) : small_for_rows<f16, false>(m);
    case Dtype::bf16: return trans ? small_for_rows<bf16, true>(m) : small_for_rows<bf16, false>(m);
    default: return trans ? small_for_rows<float, true>(m) : small_for_rows<float, false>(m);
    }
}

// Widens the [K, nb] block of columns n0.. of the weight into a packed f32 panel in the same
// orientation (panel[j * k + t] when trans, else panel[t * nb + j]).
void widen_panel(WeightView w, int64_t n0, int64_t nb, int64_t k, float* panel) {
    size_t es = dtype_size(w.dtype);
    char const* base = static_cast<char const*>(w.data);
    if (w.trans) {
        for (int64_t j = 0; j < nb; ++j) widen(w.dtype, base + size_t((n0 + j) * w.ld) * es, 1, panel + j * k, k);
    } else {
        for (int64_t t = 0; t < k; ++t) widen(w.dtype, base + size_t(t * w.ld + n0) * es, 1, panel + t * nb, nb);
    }
}

// One [mb, nb] tile of C through a widened panel and one BLAS call.
void tile_product(float const* a, int64_t lda, WeightView w, float* c, int64_t ldc, int64_t mb, int64_t n0, int64_t nb,
                  int64_t k, float beta) {
    thread_local std::vector<float> panel;
    if (panel.size() < size_t(nb * k)) panel.resize(size_t(nb * k));
    widen_panel(w, n0, nb, k, panel.data());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, w.trans ? CblasTrans : CblasNoTrans, int(mb), int(nb), int(k), 1.0f, a,
                int(lda), panel.data(), w.trans ? int(k) : int(nb), beta, c + n0, int(ldc));
}

}  // namespace

void gemm_mixed(float const* a, int64_t lda, WeightView w, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k,
                float beta) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0 ? 0.0f : beta * c[i * ldc + j];
        return;
    }
    auto& pool = runtime::row_pool();
    int threads = runtime::RowPool::in_task() ? 1 : pool.thread_count();
    double work = double(m) * double(n) * double(k);
    if (m <= kSmallRows) {
        SmallFn fn = small_kernel(w.dtype, w.trans, m);
        auto run = [&](int64_t n0, int64_t n1) { fn(a, lda, w.data, w.ld, n0, n1, k, c, ldc, beta); };
        if (threads == 1 || work < 262144.0) {
            run(0, n);
            return;
        }
        // Fine pieces: memory-bound work lets fast threads take over from slow ones.
        int64_t grain = std::max<int64_t>(16, ((n + 4 * threads - 1) / (4 * threads) + 15) / 16 * 16);
        pool.parallel_for(n, grain, run);
        return;
    }
    TENSOR_CHECK(w.dtype != Dtype::f32, "gemm_mixed: f32 weights with {} rows belong to BLAS", m);
    // Tiles of up to 256 weight columns, split over rows too when there are few column tiles.
    int64_t nb = std::min<int64_t>(n, 256);
    int64_t ntiles = (n + nb - 1) / nb;
    int64_t mtiles = std::clamp<int64_t>((2 * threads + ntiles - 1) / ntiles, 1, std::max<int64_t>(1, m / 32));
    if (threads == 1 || work < 262144.0) mtiles = 1;
    int64_t mb = (m + mtiles - 1) / mtiles;
    auto run = [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            int64_t mi = t / ntiles, ni = t % ntiles;
            int64_t m0 = mi * mb, m1 = std::min(m, m0 + mb);
            int64_t n0 = ni * nb, n1 = std::min(n, n0 + nb);
            if (m1 > m0) tile_product(a + m0 * lda, lda, w, c + m0 * ldc, ldc, m1 - m0, n0, n1 - n0, k, beta);
        }
    };
    if (threads == 1 || work < 262144.0) run(0, mtiles * ntiles);
    else pool.parallel_for(mtiles * ntiles, 1, run);
}

void gemm_mixed_reference(float const* a, int64_t lda, WeightView w, float* c, int64_t ldc, int64_t m, int64_t n,
                          int64_t k, float beta) {
    size_t es = dtype_size(w.dtype);
    char const* base = static_cast<char const*>(w.data);
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double s = 0;
            for (int64_t t = 0; t < k; ++t) {
                int64_t at = w.trans ? j * w.ld + t : t * w.ld + j;
                float v;
                widen(w.dtype, base + size_t(at) * es, 1, &v, 1);
                s += double(a[i * lda + t]) * v;
            }
            float* cp = c + i * ldc + j;
            *cp = float(s + (beta == 0 ? 0.0 : double(beta) * *cp));
        }
}

}  // namespace platform::tensor::kernels
