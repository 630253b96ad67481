#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/kernels/gemm_mixed.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {

void init_blas() {
    // One pool owns the cores: OpenBLAS runs single-threaded inside row-pool tasks, because its
    // own threads and ours oversubscribe the machine badly.
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

namespace {

struct MatrixView {
    float const* data;
    int64_t ld;
    bool trans;
};

// A BLAS description of the last two axes of x at element offset `base`, if its layout allows.
bool blas_layout(Tensor const& x, int64_t rows, int64_t cols, bool* trans, int64_t* ld) {
    int64_t sr = x.strides()[x.ndim() - 2], sc = x.strides()[x.ndim() - 1];
    if ((sc == 1 || cols == 1) && (sr >= std::max<int64_t>(1, cols) || rows == 1)) {
        *trans = false;
        *ld = rows == 1 ? std::max<int64_t>(1, cols) : sr;
        return *ld >= std::max<int64_t>(1, cols);
    }
    if ((sr == 1 || rows == 1) && (sc >= std::max<int64_t>(1, rows) || cols == 1)) {
        *trans = true;
        *ld = cols == 1 ? std::max<int64_t>(1, rows) : sc;
        return *ld >= std::max<int64_t>(1, rows);
    }
    return false;
}

// C[M,N] = A[M,K] B[K,N] (+ beta C), single-threaded BLAS call.
void gemm_1(MatrixView a, MatrixView b, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k, float beta) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0 ? 0.0f : beta * c[i * ldc + j];
        return;
    }
    if (m == 1) {
        // Single rows are memory-bound: gemv reads B once at full speed where sgemm packs it.
        if (b.trans) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(n), int(k), 1.0f, b.data, int(b.ld), a.data,
                        a.trans ? int(a.ld) : 1, beta, c, 1);
        } else {
            cblas_sgemv(CblasRowMajor, CblasTrans, int(k), int(n), 1.0f, b.data, int(b.ld), a.data,
                        a.trans ? int(a.ld) : 1, beta, c, 1);
        }
        return;
    }
    cblas_sgemm(CblasRowMajor, a.trans ? CblasTrans : CblasNoTrans, b.trans ? CblasTrans : CblasNoTrans, int(m),
                int(n), int(k), 1.0f, a.data, int(a.ld), b.data, int(b.ld), beta, c, int(ldc));
}

MatrixView offset_rows(MatrixView v, int64_t r) {
    // Rows of an untransposed matrix are ld apart; of a transposed one, 1 apart.
    return {v.data + (v.trans ? r : r * v.ld), v.ld, v.trans};
}
MatrixView offset_cols(MatrixView v, int64_t c) { return {v.data + (v.trans ? c * v.ld : c), v.ld, v.trans}; }

// Spreads one product over the pool: rows of A when M is the larger side, else columns of B.
void gemm_parallel(MatrixView a, MatrixView b, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k, float beta) {
    auto& pool = runtime::row_pool();
    int threads = pool.thread_count();
    double flops = double(m) * double(n) * double(k);
    if (threads == 1 || flops < 262144.0 || runtime::RowPool::in_task()) {
        gemm_1(a, b, c, ldc, m, n, k, beta);
        return;
    }
    if (m >= n && m >= 2 * threads) {
        int64_t grain = (m + threads - 1) / threads;
        pool.parallel_for(m, grain, [&](int64_t r0, int64_t r1) {
            gemm_1(offset_rows(a, r0), b, c + r0 * ldc, ldc, r1 - r0, n, k, beta);
        });
    } else {
        // Single rows are memory-bound: finer pieces let fast threads take over from slow ones.
        int64_t pieces = m == 1 ? 4 * threads : threads;
        int64_t grain = ((n + pieces - 1) / pieces + 15) / 16 * 16;
        pool.parallel_for(n, grain, [&](int64_t c0, int64_t c1) {
            gemm_1(a, offset_cols(b, c0), c + c0, ldc, m, c1 - c0, k, beta);
        });
    }
}

// One product with the weight in its stored dtype: f32 weights go to BLAS except for a few rows
// (which the register-blocked kernel reads at memory speed); half weights always go to the
// kernels that widen them per tile.
void product(MatrixView a, kernels::WeightView b, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k, float beta,
             bool parallel) {
    bool small = m >= 2 && m <= kernels::kSmallRows;
    if (b.dtype == Dtype::f32 && (a.trans || !small)) {
        MatrixView bv{static_cast<float const*>(b.data), b.ld, b.trans};
        if (parallel) gemm_parallel(a, bv, c, ldc, m, n, k, beta);
        else gemm_1(a, bv, c, ldc, m, n, k, beta);
        return;
    }
    TENSOR_CHECK(!a.trans, "product: transposed activations reach the mixed kernels");
    kernels::gemm_mixed(a.data, a.ld, b, c, ldc, m, n, k, beta);
}

}  // namespace

void gemm_rows(float const* a, int64_t lda, kernels::WeightView w, float* c, int64_t ldc, int64_t m, int64_t n,
               int64_t k, float beta) {
    init_blas();
    product(MatrixView{a, lda, false}, w, c, ldc, m, n, k, beta, true);
}

namespace {

Shape batch_of(Tensor const& t) { return Shape(t.shape().begin(), t.shape().end() - 2); }

// Offset (elements) of batch index i of `bshape` in t broadcast over it.
int64_t batch_offset(Tensor const& t, Shape const& bshape, int64_t i) {
    int64_t off = t.offset();
    int tb = t.ndim() - 2;
    int skip = int(bshape.size()) - tb;
    for (int ax = int(bshape.size()) - 1; ax >= 0; --ax) {
        int64_t idx = i % bshape[ax];
        i /= bshape[ax];
        if (ax >= skip && t.shape()[ax - skip] != 1) off += idx * t.strides()[ax - skip];
    }
    return off;
}

// out = a @ b, or out += a @ b when accumulate (out already holds the addend). a is f32; b is
// f32, f16 or bf16.
void matmul_into(Tensor a, Tensor b, Tensor const& out, bool accumulate) {
    int64_t m = a.shape(-2), k = a.shape(-1), n = b.shape(-1);
    Shape bshape = broadcast_shapes(batch_of(a), batch_of(b));
    int64_t batches = shape_size(bshape);
    bool ta = false, tb = false;
    int64_t lda = 0, ldb = 0;
    if (!blas_layout(a, m, k, &ta, &lda)) {
        a = contiguous(a);
        blas_layout(a, m, k, &ta, &lda);
    }
    // The mixed kernels read activations by rows.
    if (ta && (b.dtype() != Dtype::f32 || m <= kernels::kSmallRows)) {
        a = contiguous(a);
        blas_layout(a, m, k, &ta, &lda);
    }
    if (!blas_layout(b, k, n, &tb, &ldb)) {
        b = contiguous(b);
        blas_layout(b, k, n, &tb, &ldb);
    }
    float* c = out.data<float>();
    float beta = accumulate ? 1.0f : 0.0f;
    float const* abase = static_cast<float const*>(a.storage()->data());
    char const* bbase = static_cast<char const*>(b.storage()->data());
    size_t bsize = b.itemsize();
    auto bview = [&](int64_t off) { return kernels::WeightView{bbase + size_t(off) * bsize, b.dtype(), ldb, tb}; };

    // One weight shared by every batch item and rows evenly spaced: fold the batch into M.
    bool b_shared = b.ndim() == 2 || shape_size(batch_of(b)) == 1;
    if (b_shared && batches > 1 && !ta) {
        bool uniform = true;
        int64_t expect = lda * m;
        int64_t stride_acc = expect;
        for (int ax = a.ndim() - 3; ax >= 0 && uniform; --ax) {
            if (a.shape()[ax] == 1) continue;
            if (a.strides()[ax] != stride_acc) uniform = false;
            stride_acc *= a.shape()[ax];
        }
        if (uniform && int64_t(bshape.size()) == a.ndim() - 2 && shape_size(batch_of(a)) == batches) {
            MatrixView av{abase + a.offset(), lda, false};
            product(av, bview(b.offset()), c, n, m * batches, n, k, beta, true);
            return;
        }
    }
    auto run_one = [&](int64_t i, bool parallel) {
        MatrixView av{abase + batch_offset(a, bshape, i), lda, ta};
        product(av, bview(batch_offset(b, bshape, i)), c + i * m * n, n, m, n, k, beta, parallel);
    };
    auto& pool = runtime::row_pool();
    if (batches >= pool.thread_count() || double(m) * n * k < 262144.0) {
        pool.parallel_for(batches, 1, [&](int64_t b0, int64_t b1) {
            for (int64_t i = b0; i < b1; ++i) run_one(i, false);
        });
    } else {
        for (int64_t i = 0; i < batches; ++i) run_one(i, true);
    }
}

struct LinalgPrepared {
    Tensor a, b;
    Shape out_shape;      // final shape (1-d operands' axes removed)
    Shape full_shape;     // [batch..., M, N]
    Dtype result;
};

LinalgPrepared prepare_linalg(Tensor const& a0, Tensor const& b0) {
    TENSOR_CHECK(a0.ndim() >= 1 && b0.ndim() >= 1, "matmul of a 0-d tensor");
    Dtype r = promote_types(a0.dtype(), b0.dtype());
    TENSOR_CHECK(r != Dtype::c64, "matmul of complex tensors");
    if (!is_floating(r)) r = Dtype::f32;
    LinalgPrepared p;
    p.result = r;
    p.a = astype(a0, Dtype::f32);
    // Half weights stay as stored: the kernels widen them per tile.
    bool half_b = b0.dtype() == Dtype::f16 || b0.dtype() == Dtype::bf16;
    p.b = half_b ? b0 : astype(b0, Dtype::f32);
    bool a1 = p.a.ndim() == 1, b1 = p.b.ndim() == 1;
    if (a1) p.a = expand_dims(p.a, 0);
    if (b1) p.b = expand_dims(p.b, 1);
    TENSOR_CHECK(p.a.shape(-1) == p.b.shape(-2), "matmul: {} @ {} inner lengths differ",
                 shape_string(a0.shape()), shape_string(b0.shape()));
    Shape bshape = broadcast_shapes(batch_of(p.a), batch_of(p.b));
    p.full_shape = bshape;
    p.full_shape.push_back(p.a.shape(-2));
    p.full_shape.push_back(p.b.shape(-1));
    p.out_shape = bshape;
    if (!a1) p.out_shape.push_back(p.a.shape(-2));
    if (!b1) p.out_shape.push_back(p.b.shape(-1));
    return p;
}

}  // namespace

Tensor matmul(Tensor const& a, Tensor const& b) {
    init_blas();
    LinalgPrepared p = prepare_linalg(a, b);
    Tensor out = empty(p.full_shape, Dtype::f32);
    matmul_into(p.a, p.b, out, false);
    return astype(reshape(out, p.out_shape), p.result);
}

Tensor addmm(Tensor const& c, Tensor const& a, Tensor const& b) {
    init_blas();
    LinalgPrepared p = prepare_linalg(a, b);
    Tensor out = empty(p.full_shape, Dtype::f32);
    Shape cs = broadcast_shapes(c.shape(), p.out_shape);
    TENSOR_CHECK(cs == p.out_shape, "addmm: addend {} does not broadcast to {}", shape_string(c.shape()),
                 shape_string(p.out_shape));
    copy_into(reshape(out, p.out_shape), c);
    matmul_into(p.a, p.b, out, true);
    return astype(reshape(out, p.out_shape), promote_types(p.result, is_floating(c.dtype()) ? c.dtype() : p.result));
}

Tensor matmul_reference(Tensor const& a, Tensor const& b) {
    LinalgPrepared p = prepare_linalg(a, b);
    int64_t m = p.a.shape(-2), k = p.a.shape(-1), n = p.b.shape(-1);
    Shape bshape(p.full_shape.begin(), p.full_shape.end() - 2);
    Tensor ab = contiguous(broadcast_to(p.a, [&] { Shape s = bshape; s.push_back(m); s.push_back(k); return s; }()));
    Tensor bb = contiguous(broadcast_to(astype(p.b, Dtype::f32), [&] { Shape s = bshape; s.push_back(k); s.push_back(n); return s; }()));
    Tensor out = empty(p.full_shape, Dtype::f32);
    float const* ap = ab.data<float const>();
    float const* bp = bb.data<float const>();
    float* o = out.data<float>();
    int64_t batches = shape_size(bshape);
    for (int64_t bi = 0; bi < batches; ++bi)
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n; ++j) {
                double s = 0;
                for (int64_t t = 0; t < k; ++t) s += double(ap[(bi * m + i) * k + t]) * bp[(bi * k + t) * n + j];
                o[(bi * m + i) * n + j] = float(s);
            }
    return astype(reshape(out, p.out_shape), p.result);
}

Tensor outer(Tensor const& a, Tensor const& b) {
    return multiply(reshape(a, {-1, 1}), reshape(b, {1, -1}));
}

namespace {
Tensor tri_mask(Tensor const& x, int k, bool lower) {
    TENSOR_CHECK(x.ndim() >= 2, "tril/triu need two dimensions, got {}", shape_string(x.shape()));
    Tensor t = tri(x.shape(-2), x.shape(-1), lower ? k : k - 1, Dtype::boolean);
    if (lower) return where(t, x, zeros({}, x.dtype()));
    return where(t, zeros({}, x.dtype()), x);
}
}  // namespace

Tensor tril(Tensor const& x, int k) { return tri_mask(x, k, true); }
Tensor triu(Tensor const& x, int k) { return tri_mask(x, k, false); }

}  // namespace platform::tensor
