#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/tensor/kernels/math.h"
#include "platform/tensor/kernels/rows.h"
#include "platform/tensor/kernels/strided.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {
namespace {

enum class ReduceOp { sum, prod, max, min, any, all };

bool is_half(Dtype d) { return d == Dtype::f16 || d == Dtype::bf16; }

std::vector<int> normalize_axes(std::vector<int> const& axes, int ndim) {
    std::vector<int> out;
    if (axes.empty()) {
        out.resize(ndim);
        std::iota(out.begin(), out.end(), 0);
        return out;
    }
    for (int a : axes) out.push_back(normalize_axis(a, ndim));
    std::sort(out.begin(), out.end());
    TENSOR_CHECK(std::adjacent_find(out.begin(), out.end()) == out.end(), "reduction axis repeated");
    return out;
}

struct Rows {
    Tensor data;      // contiguous [rows, cols] after moving the reduced axes last
    int64_t rows = 1, cols = 1;
    Shape out_shape;  // with or without kept axes
};

Rows as_rows(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    std::vector<bool> reduced(x.ndim(), false);
    for (int a : axes) reduced[a] = true;
    std::vector<int> perm;
    Rows r;
    for (int i = 0; i < x.ndim(); ++i)
        if (!reduced[i]) {
            perm.push_back(i);
            r.rows *= x.shape()[i];
        }
    for (int i = 0; i < x.ndim(); ++i)
        if (reduced[i]) {
            perm.push_back(i);
            r.cols *= x.shape()[i];
        }
    for (int i = 0; i < x.ndim(); ++i) {
        if (!reduced[i]) r.out_shape.push_back(x.shape()[i]);
        else if (keepdims) r.out_shape.push_back(1);
    }
    r.data = contiguous(transpose(x, perm));
    return r;
}

template <ReduceOp OP, class A, class T>
A reduce_row(T const* p, int64_t n) {
    if constexpr (OP == ReduceOp::sum) {
        if constexpr (std::is_same_v<A, float>) {
            // Eight running sums vectorise and keep rounding error low on long rows.
            float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            int64_t i = 0;
            for (; i + 8 <= n; i += 8)
                for (int k = 0; k < 8; ++k) acc[k] += p[i + k];
            float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
            for (; i < n; ++i) s += p[i];
            return s;
        } else {
            A s = A(0);
            for (int64_t i = 0; i < n; ++i) s += A(p[i]);
            return s;
        }
    } else if constexpr (OP == ReduceOp::prod) {
        A s = A(1);
        for (int64_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<A, bool>) s = s && p[i];
            else s *= A(p[i]);
        }
        return s;
    } else if constexpr (OP == ReduceOp::max) {
        A m = std::numeric_limits<A>::lowest();
        if constexpr (std::is_floating_point_v<A>) m = -std::numeric_limits<A>::infinity();
        for (int64_t i = 0; i < n; ++i) {
            if constexpr (std::is_floating_point_v<A>)
                if (std::isnan(p[i])) return p[i];
            m = p[i] > m ? A(p[i]) : m;
        }
        return m;
    } else if constexpr (OP == ReduceOp::min) {
        A m = std::numeric_limits<A>::max();
        if constexpr (std::is_floating_point_v<A>) m = std::numeric_limits<A>::infinity();
        for (int64_t i = 0; i < n; ++i) {
            if constexpr (std::is_floating_point_v<A>)
                if (std::isnan(p[i])) return p[i];
            m = p[i] < m ? A(p[i]) : m;
        }
        return m;
    } else if constexpr (OP == ReduceOp::any) {
        for (int64_t i = 0; i < n; ++i)
            if (p[i]) return true;
        return false;
    } else {
        for (int64_t i = 0; i < n; ++i)
            if (!p[i]) return false;
        return true;
    }
}

// f32 sum/max/min/prod when the last axis is kept: the output is broadcast over the reduced axes
// and every input row is folded into it along the (vectorised) last axis, so nothing is
// transposed or copied. Tasks own column blocks of the output, so no two write one element.
template <ReduceOp OP>
bool reduce_keeping_last(Tensor const& x, std::vector<int> const& axes, Tensor const& out_flat) {
    if constexpr (OP == ReduceOp::any || OP == ReduceOp::all) {
        return false;
    } else {
        int nd = x.ndim();
        if (nd < 2 || x.dtype() != Dtype::f32 || axes.empty() || axes.back() == nd - 1) return false;
        float init = OP == ReduceOp::sum ? 0.0f : OP == ReduceOp::prod ? 1.0f
                   : OP == ReduceOp::max ? -INFINITY : INFINITY;
        // The output seen with x's rank: 0 strides on the reduced axes.
        Shape kshape = x.shape();
        for (int a : axes) kshape[size_t(a)] = 1;
        Tensor ob = broadcast_to(reshape(out_flat, kshape), x.shape());
        float* o = out_flat.data<float>();
        std::fill(o, o + out_flat.size(), init);
        int64_t cols = x.shape(-1);
        int64_t block = std::max<int64_t>(64, (cols + 15) / 16);
        int64_t blocks = (cols + block - 1) / block;
        auto run = [&](int64_t b0, int64_t b1) {
            for (int64_t bi = b0; bi < b1; ++bi) {
                int64_t c0 = bi * block, c1 = std::min(cols, c0 + block);
                Tensor xs = slice(x, -1, c0, c1), os = slice(ob, -1, c0, c1);
                kernels::for_each_strided<2>(
                    xs.shape(), {static_cast<char*>(os.raw_data()), static_cast<char*>(xs.raw_data())},
                    {kernels::byte_strides(os), kernels::byte_strides(xs)},
                    [](std::array<char*, 2> p, int64_t n, std::array<int64_t, 2> st) {
                        float* acc = reinterpret_cast<float*>(p[0]);
                        if (st[0] == 4 && st[1] == 4) {
                            float const* v = reinterpret_cast<float const*>(p[1]);
                            for (int64_t i = 0; i < n; ++i) {
                                if constexpr (OP == ReduceOp::sum) acc[i] += v[i];
                                else if constexpr (OP == ReduceOp::prod) acc[i] *= v[i];
                                else if constexpr (OP == ReduceOp::max) acc[i] = (v[i] > acc[i] || v[i] != v[i]) && acc[i] == acc[i] ? v[i] : acc[i];
                                else acc[i] = (v[i] < acc[i] || v[i] != v[i]) && acc[i] == acc[i] ? v[i] : acc[i];
                            }
                            return;
                        }
                        for (int64_t i = 0; i < n; ++i) {
                            float& a = *reinterpret_cast<float*>(p[0] + i * st[0]);
                            float v = *reinterpret_cast<float const*>(p[1] + i * st[1]);
                            if constexpr (OP == ReduceOp::sum) a += v;
                            else if constexpr (OP == ReduceOp::prod) a *= v;
                            else if constexpr (OP == ReduceOp::max) a = (v > a || v != v) && a == a ? v : a;
                            else a = (v < a || v != v) && a == a ? v : a;
                        }
                    },
                    false);
            }
        };
        if (x.size() >= kernels::kParallelElements && blocks > 1) runtime::row_pool().parallel_for(blocks, 1, run);
        else run(0, blocks);
        return true;
    }
}

template <ReduceOp OP>
Tensor reduce(Tensor const& x, std::vector<int> const& axes_in, bool keepdims) {
    std::vector<int> axes = normalize_axes(axes_in, x.ndim());
    Dtype in = x.dtype();
    Dtype work = is_half(in) ? Dtype::f32 : in;
    if (OP == ReduceOp::any || OP == ReduceOp::all) work = Dtype::boolean;
    if (in == Dtype::c64 && (OP == ReduceOp::max || OP == ReduceOp::min)) work = Dtype::f32;
    Dtype result = work;
    if (OP == ReduceOp::sum || OP == ReduceOp::prod) {
        if (in == Dtype::boolean || in == Dtype::u8) result = work = Dtype::i32;
        else if (is_half(in)) result = in;
    } else if (OP == ReduceOp::max || OP == ReduceOp::min) {
        result = in == Dtype::c64 ? Dtype::f32 : in;
    }
    TENSOR_CHECK(x.size() > 0 || OP == ReduceOp::sum || OP == ReduceOp::prod || OP == ReduceOp::any ||
                     OP == ReduceOp::all,
                 "max/min of an empty tensor");
    Tensor xw = astype(x, work);
    if (work == Dtype::f32 && x.size() > 0) {
        Shape out_shape;
        for (int i = 0; i < x.ndim(); ++i) {
            bool red = std::find(axes.begin(), axes.end(), i) != axes.end();
            if (!red) out_shape.push_back(x.shape()[size_t(i)]);
            else if (keepdims) out_shape.push_back(1);
        }
        Tensor out = empty(out_shape, Dtype::f32);
        if (reduce_keeping_last<OP>(xw, axes, out)) return astype(out, result);
    }
    Rows r = as_rows(xw, axes, keepdims);
    Tensor out = empty(r.out_shape, work);
    dispatch_dtype(work, [&]<class T>() {
        if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
            VERIFY_NOT_REACHED();
        } else if constexpr (std::is_same_v<T, c64>) {
            T const* p = r.data.template data<T const>();
            T* o = out.data<T>();
            for (int64_t i = 0; i < r.rows; ++i) {
                T s = OP == ReduceOp::prod ? T(1) : T(0);
                for (int64_t j = 0; j < r.cols; ++j) {
                    if constexpr (OP == ReduceOp::prod) s *= p[i * r.cols + j];
                    else s += p[i * r.cols + j];
                }
                o[i] = s;
            }
        } else {
            T const* p = r.data.template data<T const>();
            T* o = out.data<T>();
            auto run = [&](int64_t b, int64_t e) {
                for (int64_t i = b; i < e; ++i) o[i] = T(reduce_row<OP, T, T>(p + i * r.cols, r.cols));
            };
            if (r.rows * r.cols >= kernels::kParallelElements && r.rows > 1)
                runtime::row_pool().parallel_for(r.rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, r.cols)), run);
            else
                run(0, r.rows);
        }
    });
    return astype(out, result);
}

template <bool MAX>
Tensor arg_reduce(Tensor const& x, int axis, bool keepdims) {
    int a = normalize_axis(axis, x.ndim());
    TENSOR_CHECK(x.shape()[a] > 0, "argmax/argmin over an empty axis");
    Dtype work = is_half(x.dtype()) || x.dtype() == Dtype::c64 ? Dtype::f32 : x.dtype();
    Rows r = as_rows(astype(x, work), {a}, keepdims);
    Tensor out = empty(r.out_shape, Dtype::i32);
    int32_t* o = out.data<int32_t>();
    dispatch_dtype(work, [&]<class T>() {
        if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16> || std::is_same_v<T, c64>) {
            VERIFY_NOT_REACHED();
        } else {
            T const* p = r.data.template data<T const>();
            auto run = [&](int64_t b, int64_t e) {
                for (int64_t i = b; i < e; ++i) {
                    T const* row = p + i * r.cols;
                    int64_t best = 0;
                    for (int64_t j = 1; j < r.cols; ++j) {
                        if constexpr (std::is_floating_point_v<T>)
                            if (std::isnan(row[best])) break;
                        bool better = MAX ? row[j] > row[best] : row[j] < row[best];
                        if constexpr (std::is_floating_point_v<T>) better = better || std::isnan(row[j]);
                        if (better) best = j;
                    }
                    o[i] = int32_t(best);
                }
            };
            if (r.rows * r.cols >= kernels::kParallelElements && r.rows > 1)
                runtime::row_pool().parallel_for(r.rows, 16, run);
            else
                run(0, r.rows);
        }
    });
    return out;
}

}  // namespace

Tensor sum(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    return reduce<ReduceOp::sum>(x, axes, keepdims);
}
Tensor sum(Tensor const& x, int axis, bool keepdims) { return sum(x, std::vector<int>{axis}, keepdims); }
Tensor prod(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    return reduce<ReduceOp::prod>(x, axes, keepdims);
}
Tensor max(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    return reduce<ReduceOp::max>(x, axes, keepdims);
}
Tensor max(Tensor const& x, int axis, bool keepdims) { return max(x, std::vector<int>{axis}, keepdims); }
Tensor min(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    return reduce<ReduceOp::min>(x, axes, keepdims);
}
Tensor min(Tensor const& x, int axis, bool keepdims) { return min(x, std::vector<int>{axis}, keepdims); }
Tensor any(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    return reduce<ReduceOp::any>(x, axes, keepdims);
}
Tensor all(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    return reduce<ReduceOp::all>(x, axes, keepdims);
}
Tensor argmax(Tensor const& x, int axis, bool keepdims) { return arg_reduce<true>(x, axis, keepdims); }
Tensor argmin(Tensor const& x, int axis, bool keepdims) { return arg_reduce<false>(x, axis, keepdims); }

namespace {
int64_t reduced_count(Tensor const& x, std::vector<int> const& axes) {
    if (axes.empty()) return x.size();
    int64_t n = 1;
    for (int a : axes) n *= x.shape()[normalize_axis(a, x.ndim())];
    return n;
}
Dtype float_result(Dtype d) { return is_floating(d) || d == Dtype::c64 ? d : Dtype::f32; }
}  // namespace

Tensor mean(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    Dtype r = float_result(x.dtype());
    Tensor s = sum(astype(x, r == Dtype::c64 ? r : Dtype::f32), axes, keepdims);
    return astype(s / double(std::max<int64_t>(1, reduced_count(x, axes))), r);
}
Tensor mean(Tensor const& x, int axis, bool keepdims) { return mean(x, std::vector<int>{axis}, keepdims); }

Tensor var(Tensor const& x, std::vector<int> const& axes, bool keepdims, int ddof) {
    Dtype r = float_result(x.dtype());
    Tensor xf = astype(x, Dtype::f32);
    Tensor m = mean(xf, axes, true);
    Tensor d = subtract(xf, m);
    Tensor s = sum(square(d), axes, keepdims);
    return astype(s / double(std::max<int64_t>(1, reduced_count(x, axes) - ddof)), r);
}
Tensor var(Tensor const& x, int axis, bool keepdims, int ddof) {
    return var(x, std::vector<int>{axis}, keepdims, ddof);
}
Tensor std_dev(Tensor const& x, std::vector<int> const& axes, bool keepdims, int ddof) {
    return sqrt(var(x, axes, keepdims, ddof));
}

Tensor logsumexp(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    Dtype r = float_result(x.dtype());
    Tensor xf = astype(x, Dtype::f32);
    Tensor m = max(xf, axes, true);
    m = where(isinf(m), 0.0, m);
    Tensor s = log(sum(exp(subtract(xf, m)), axes, true)) + m;
    if (!keepdims) {
        std::vector<int> ax = normalize_axes(axes, x.ndim());
        for (int i = int(ax.size()) - 1; i >= 0; --i) s = squeeze(s, ax[i]);
    }
    return astype(s, r);
}
Tensor logsumexp(Tensor const& x, int axis, bool keepdims) {
    return logsumexp(x, std::vector<int>{axis}, keepdims);
}

namespace {
// softmax of each contiguous row of length n, in f32.
void softmax_rows(float const* in, float* out, int64_t rows, int64_t n) {
    auto run = [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            float const* p = in + i * n;
            float* o = out + i * n;
            float m = -INFINITY;
            for (int64_t j = 0; j < n; ++j) m = std::max(m, p[j]);
            if (std::isinf(m) && m < 0) m = 0;
            float s = 0;
            for (int64_t j = 0; j < n; ++j) {
                o[j] = kernels::fast_exp(p[j] - m);
                s += o[j];
            }
            float inv = 1.0f / s;
            for (int64_t j = 0; j < n; ++j) o[j] *= inv;
        }
    };
    if (rows * n >= kernels::kParallelElements && rows > 1)
        runtime::row_pool().parallel_for(rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, n)), run);
    else
        run(0, rows);
}
}  // namespace

Tensor softmax(Tensor const& x, int axis, bool precise) {
    int a = normalize_axis(axis, x.ndim());
    Tensor moved = moveaxis(x, a, -1);
    if (!precise && is_half(x.dtype())) {
        // Each step rounded to the input type, as a kernel computing in half precision would.
        Tensor xh = astype(moved, x.dtype());
        Tensor m = max(xh, -1, true);
        Tensor e = exp(subtract(xh, m));
        Tensor s = sum(e, -1, true);
        return moveaxis(divide(e, s), -1, a);
    }
    // Rows of the last axis are read in place (half rows widened one at a time).
    Tensor out = kernels::map_rows(moved, [](float const* p, float* o, int64_t n) { softmax_rows(p, o, 1, n); });
    return moveaxis(astype(out, float_result(x.dtype())), -1, a);
}

Tensor log_softmax(Tensor const& x, int axis) {
    Tensor xf = astype(x, Dtype::f32);
    return astype(subtract(xf, logsumexp(xf, axis, true)), float_result(x.dtype()));
}

namespace {
enum class ScanOp { sum, prod, max };
template <ScanOp OP>
Tensor scan(Tensor const& x, int axis, bool reverse, bool inclusive) {
    int a = normalize_axis(axis, x.ndim());
    Dtype in = x.dtype();
    Dtype work = is_half(in) ? Dtype::f32 : (in == Dtype::boolean || in == Dtype::u8 ? Dtype::i32 : in);
    Dtype result = is_half(in) ? in : work;
    Tensor moved = moveaxis(astype(x, work), a, -1);
    if (reverse) moved = flip(moved, -1);
    Tensor c = contiguous(moved);
    int64_t n = c.ndim() ? c.shape(-1) : 1;
    int64_t rows = n ? c.size() / n : 0;
    Tensor out = empty(c.shape(), work);
    dispatch_dtype(work, [&]<class T>() {
        if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16> || std::is_same_v<T, bool>) {
            VERIFY_NOT_REACHED();
        } else {
            T const* p = c.template data<T const>();
            T* o = out.data<T>();
            for (int64_t i = 0; i < rows; ++i) {
                T acc;
                if constexpr (OP == ScanOp::sum) acc = T(0);
                else if constexpr (OP == ScanOp::prod) acc = T(1);
                else acc = p[i * n];
                for (int64_t j = 0; j < n; ++j) {
                    T v = p[i * n + j];
                    if (!inclusive) o[i * n + j] = acc;
                    if constexpr (OP == ScanOp::sum) acc += v;
                    else if constexpr (OP == ScanOp::prod) acc *= v;
                    else if constexpr (!std::is_same_v<T, c64>) acc = v > acc ? v : acc;
                    if (inclusive) o[i * n + j] = acc;
                }
            }
        }
    });
    Tensor r = out;
    if (reverse) r = flip(r, -1);
    return astype(moveaxis(r, -1, a), result);
}
}  // namespace

Tensor cumsum(Tensor const& x, int axis, bool reverse, bool inclusive) {
    return scan<ScanOp::sum>(x, axis, reverse, inclusive);
}
Tensor cumprod(Tensor const& x, int axis) { return scan<ScanOp::prod>(x, axis, false, true); }
Tensor cummax(Tensor const& x, int axis) { return scan<ScanOp::max>(x, axis, false, true); }

Tensor l2_norm(Tensor const& x, std::vector<int> const& axes, bool keepdims) {
    return sqrt(sum(square(astype(x, Dtype::f32)), axes, keepdims));
}

bool allclose(Tensor const& a, Tensor const& b, double rtol, double atol, bool equal_nan) {
    Shape shape = broadcast_shapes(a.shape(), b.shape());
    std::vector<float> av = contiguous(broadcast_to(astype(a, Dtype::f32), shape)).to_vector<float>();
    std::vector<float> bv = contiguous(broadcast_to(astype(b, Dtype::f32), shape)).to_vector<float>();
    for (size_t i = 0; i < av.size(); ++i) {
        double x = av[i], y = bv[i];
        if (std::isnan(x) || std::isnan(y)) {
            if (equal_nan && std::isnan(x) && std::isnan(y)) continue;
            return false;
        }
        if (x == y) continue;
        if (!(std::fabs(x - y) <= atol + rtol * std::fabs(y))) return false;
    }
    return true;
}

double max_abs_diff(Tensor const& a, Tensor const& b) {
    Shape shape = broadcast_shapes(a.shape(), b.shape());
    std::vector<float> av = contiguous(broadcast_to(astype(a, Dtype::f32), shape)).to_vector<float>();
    std::vector<float> bv = contiguous(broadcast_to(astype(b, Dtype::f32), shape)).to_vector<float>();
    double m = 0;
    for (size_t i = 0; i < av.size(); ++i) {
        if (av[i] == bv[i]) continue;
        double d = std::fabs(double(av[i]) - double(bv[i]));
        if (std::isnan(d)) return INFINITY;
        m = std::max(m, d);
    }
    return m;
}

}  // namespace platform::tensor
