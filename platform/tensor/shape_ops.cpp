#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/tensor/kernels/strided.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {

Tensor concatenate(std::vector<Tensor> const& xs, int axis) {
    TENSOR_CHECK(!xs.empty(), "concatenate of no tensors");
    int nd = xs[0].ndim();
    int a = normalize_axis(axis, nd);
    Dtype d = xs[0].dtype();
    for (auto const& x : xs) d = promote_types(d, x.dtype());
    Shape shape = xs[0].shape();
    shape[a] = 0;
    for (auto const& x : xs) {
        TENSOR_CHECK(x.ndim() == nd, "concatenate: {} and {} differ in rank", shape_string(xs[0].shape()),
                     shape_string(x.shape()));
        for (int i = 0; i < nd; ++i)
            TENSOR_CHECK(i == a || x.shape()[i] == xs[0].shape()[i], "concatenate on axis {}: {} and {}", axis,
                         shape_string(xs[0].shape()), shape_string(x.shape()));
        shape[a] += x.shape()[a];
    }
    Tensor out = empty(shape, d);
    int64_t at = 0;
    for (auto const& x : xs) {
        if (x.shape()[a] > 0) copy_into(slice(out, a, at, at + x.shape()[a]), x);
        at += x.shape()[a];
    }
    return out;
}

Tensor stack(std::vector<Tensor> const& xs, int axis) {
    TENSOR_CHECK(!xs.empty(), "stack of no tensors");
    std::vector<Tensor> expanded;
    int a = normalize_axis(axis, xs[0].ndim() + 1);
    for (auto const& x : xs) {
        TENSOR_CHECK(x.shape() == xs[0].shape(), "stack: {} and {} differ", shape_string(xs[0].shape()),
                     shape_string(x.shape()));
        expanded.push_back(expand_dims(x, a));
    }
    return concatenate(expanded, a);
}

std::vector<Tensor> split(Tensor const& x, int parts, int axis) {
    int a = normalize_axis(axis, x.ndim());
    TENSOR_CHECK(parts > 0 && x.shape()[a] % parts == 0, "split: length {} into {} equal parts", x.shape()[a], parts);
    int64_t len = x.shape()[a] / parts;
    std::vector<Tensor> out;
    for (int i = 0; i < parts; ++i) out.push_back(slice(x, a, i * len, (i + 1) * len));
    return out;
}

std::vector<Tensor> split_at(Tensor const& x, std::vector<int64_t> const& indices, int axis) {
    int a = normalize_axis(axis, x.ndim());
    std::vector<Tensor> out;
    int64_t prev = 0;
    for (int64_t i : indices) {
        out.push_back(slice(x, a, prev, std::max(prev, i)));
        prev = std::max(prev, i);
    }
    out.push_back(slice(x, a, prev, x.shape()[a]));
    return out;
}

Tensor pad(Tensor const& x, std::vector<std::pair<int64_t, int64_t>> const& widths, double value) {
    TENSOR_CHECK(int(widths.size()) <= x.ndim(), "pad: {} widths for {} dimensions", widths.size(), x.ndim());
    Shape shape = x.shape();
    Shape starts(x.ndim(), 0);
    for (size_t i = 0; i < widths.size(); ++i) {
        TENSOR_CHECK(widths[i].first >= 0 && widths[i].second >= 0, "pad: negative width on axis {}", i);
        shape[i] += widths[i].first + widths[i].second;
        starts[i] = widths[i].first;
    }
    Tensor out = full(shape, value, x.dtype());
    slice_update_(out, x, starts);
    return out;
}

Tensor pad_axis(Tensor const& x, int axis, int64_t before, int64_t after, double value) {
    int a = normalize_axis(axis, x.ndim());
    std::vector<std::pair<int64_t, int64_t>> widths(a + 1, {0, 0});
    widths[a] = {before, after};
    return pad(x, widths, value);
}

Tensor pad_reflect(Tensor const& x, int axis, int64_t before, int64_t after) {
    int a = normalize_axis(axis, x.ndim());
    int64_t n = x.shape()[a];
    TENSOR_CHECK(before < n && after < n && before >= 0 && after >= 0,
                 "pad_reflect: widths {} and {} need an axis longer than {}", before, after, n);
    std::vector<Tensor> parts;
    if (before > 0) parts.push_back(flip(slice(x, a, 1, before + 1), a));
    parts.push_back(x);
    if (after > 0) parts.push_back(flip(slice(x, a, n - 1 - after, n - 1), a));
    return concatenate(parts, a);
}

Tensor repeat(Tensor const& x, int64_t repeats, int axis) {
    int a = normalize_axis(axis, x.ndim());
    TENSOR_CHECK(repeats >= 0, "repeat: negative count {}", repeats);
    Shape expanded = x.shape();
    expanded.insert(expanded.begin() + a + 1, repeats);
    Tensor e = broadcast_to(expand_dims(x, a + 1), expanded);
    Shape shape = x.shape();
    shape[a] *= repeats;
    return reshape(contiguous(e), shape);
}

Tensor tile(Tensor const& x, Shape const& reps_in) {
    Shape reps = reps_in;
    Tensor t = x;
    while (t.ndim() < int(reps.size())) t = expand_dims(t, 0);
    while (int(reps.size()) < t.ndim()) reps.insert(reps.begin(), 1);
    // Interleave a repeat axis before each axis, broadcast it, then merge.
    Shape eshape, fshape;
    Tensor v = t;
    for (int i = t.ndim() - 1; i >= 0; --i) v = expand_dims(v, i);
    for (int i = 0; i < t.ndim(); ++i) {
        eshape.push_back(reps[i]);
        eshape.push_back(t.shape()[i]);
        fshape.push_back(reps[i] * t.shape()[i]);
    }
    return reshape(contiguous(broadcast_to(v, eshape)), fshape);
}

namespace {

// Index values as i64 with negatives resolved; false when one is outside [-n, n).
bool resolve_indices(Tensor const& indices, int64_t n, std::vector<int64_t>* out, int64_t* bad) {
    TENSOR_CHECK(is_integral(indices.dtype()) && indices.dtype() != Dtype::boolean,
                 "indices must be integers, got {}", dtype_name(indices.dtype()));
    *out = indices.to_vector<int64_t>();
    for (auto& v : *out) {
        if (v < -n || v >= n) {
            *bad = v;
            return false;
        }
        if (v < 0) v += n;
    }
    return true;
}

Tensor take_resolved(Tensor const& x, std::vector<int64_t> const& idx, Shape const& ishape, int a) {
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < a; ++i) outer *= x.shape()[i];
    for (int i = a + 1; i < x.ndim(); ++i) inner *= x.shape()[i];
    int64_t n = x.shape()[a];
    Tensor c = contiguous(x);
    Shape shape(x.shape().begin(), x.shape().begin() + a);
    shape.insert(shape.end(), ishape.begin(), ishape.end());
    shape.insert(shape.end(), x.shape().begin() + a + 1, x.shape().end());
    Tensor out = empty(shape, x.dtype());
    size_t es = x.itemsize();
    char const* src = static_cast<char const*>(c.raw_data());
    char* dst = static_cast<char*>(out.raw_data());
    int64_t k = int64_t(idx.size());
    auto run = [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            int64_t o = r / k, j = r % k;
            std::memcpy(dst + size_t(r * inner) * es, src + size_t((o * n + idx[j]) * inner) * es, size_t(inner) * es);
        }
    };
    if (outer * k * inner >= kernels::kParallelElements)
        runtime::row_pool().parallel_for(outer * k, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, inner)), run);
    else
        run(0, outer * k);
    return out;
}

}  // namespace

Result<Tensor> try_take(Tensor const& x, Tensor const& indices, int axis) {
    int a = normalize_axis(axis, x.ndim());
    std::vector<int64_t> idx;
    int64_t bad = 0;
    if (!resolve_indices(indices, x.shape()[a], &idx, &bad))
        return fail("index {} is out of range for axis {} of length {}", bad, axis, x.shape()[a]);
    return take_resolved(x, idx, indices.shape(), a);
}

Tensor take(Tensor const& x, Tensor const& indices, int axis) {
    auto r = try_take(x, indices, axis);
    TENSOR_CHECK(r.has_value(), "take: {}", r.error());
    return *r;
}

Tensor take(Tensor const& x, Tensor const& indices) { return take(reshape(x, {-1}), indices, 0); }

namespace {
// Calls fn(flat index into x (contiguous), flat index into the broadcast indices/values) for every
// element of the indices broadcast against x with the axis replaced.
template <class Fn>
void along_axis(Shape const& xshape, int a, Shape const& ishape, std::vector<int64_t> const& idx, Fn&& fn) {
    // Work goes by lines along the axis: every position off the axis is one line, and lines touch
    // disjoint elements of x, so they run in parallel while each line keeps its order (repeated
    // indices of scatter_add accumulate in index order).
    int nd = int(xshape.size());
    int64_t total = shape_size(ishape);
    int64_t len = ishape[a];
    if (total == 0 || len == 0) return;
    int64_t lines = total / len;
    Strides xs = contiguous_strides(xshape), is = contiguous_strides(ishape);
    auto run = [&](int64_t l0, int64_t l1) {
        for (int64_t line = l0; line < l1; ++line) {
            int64_t r = line, off = 0, base = 0;
            for (int ax = nd - 1; ax >= 0; --ax) {
                if (ax == a) continue;
                int64_t p = r % ishape[ax];
                r /= ishape[ax];
                off += p * xs[ax];
                base += p * is[ax];
            }
            for (int64_t j = 0; j < len; ++j) {
                int64_t i = base + j * is[a];
                fn(off + idx[size_t(i)] * xs[a], i);
            }
        }
    };
    if (total >= kernels::kParallelElements && lines > 1)
        runtime::row_pool().parallel_for(lines, std::max<int64_t>(1, 4096 / len), run);
    else
        run(0, lines);
}

Shape along_shape(Tensor const& x, Tensor const& indices, int a) {
    TENSOR_CHECK(indices.ndim() == x.ndim(), "take_along_axis: indices {} and input {} differ in rank",
                 shape_string(indices.shape()), shape_string(x.shape()));
    Shape xs = x.shape();
    xs[a] = 1;
    Shape is = indices.shape();
    is[a] = 1;
    Shape b = broadcast_shapes(xs, is);
    b[a] = indices.shape()[a];
    return b;
}
}  // namespace

Tensor take_along_axis(Tensor const& x, Tensor const& indices, int axis) {
    int a = normalize_axis(axis, x.ndim());
    Shape shape = along_shape(x, indices, a);
    Shape xb = shape;
    xb[a] = x.shape()[a];
    Tensor xc = contiguous(broadcast_to(x, xb));
    std::vector<int64_t> idx;
    int64_t bad = 0;
    TENSOR_CHECK(resolve_indices(contiguous(broadcast_to(indices, shape)), x.shape()[a], &idx, &bad),
                 "take_along_axis: index {} out of range for length {}", bad, x.shape()[a]);
    Tensor out = empty(shape, x.dtype());
    size_t es = x.itemsize();
    char const* src = static_cast<char const*>(xc.raw_data());
    char* dst = static_cast<char*>(out.raw_data());
    along_axis(xb, a, shape, idx, [&](int64_t off, int64_t i) { std::memcpy(dst + i * es, src + off * es, es); });
    return out;
}

namespace {
template <bool ADD>
Tensor scatter_along(Tensor const& x, Tensor const& indices, Tensor const& values, int axis) {
    int a = normalize_axis(axis, x.ndim());
    Shape ishape = indices.shape();
    Tensor out = copy(x);
    std::vector<int64_t> idx;
    int64_t bad = 0;
    TENSOR_CHECK(resolve_indices(contiguous(indices), x.shape()[a], &idx, &bad),
                 "put_along_axis: index {} out of range for length {}", bad, x.shape()[a]);
    for (int ax = 0; ax < x.ndim(); ++ax)
        TENSOR_CHECK(ax == a || ishape[ax] <= x.shape()[ax], "put_along_axis: indices {} exceed input {}",
                     shape_string(ishape), shape_string(x.shape()));
    Tensor v = contiguous(astype(broadcast_to(values, ishape), x.dtype()));
    dispatch_dtype(x.dtype(), [&]<class T>() {
        T* o = out.data<T>();
        T const* vp = v.data<T const>();
        along_axis(x.shape(), a, ishape, idx, [&](int64_t off, int64_t i) {
            if constexpr (ADD) {
                if constexpr (std::is_same_v<T, bool>) o[off] = o[off] || vp[i];
                else o[off] = convert_value<T>(convert_value<float>(o[off]) + convert_value<float>(vp[i]));
            } else {
                o[off] = vp[i];
            }
        });
    });
    return out;
}
}  // namespace

Tensor put_along_axis(Tensor const& x, Tensor const& indices, Tensor const& values, int axis) {
    return scatter_along<false>(x, indices, values, axis);
}

Tensor scatter_add_axis(Tensor const& x, Tensor const& indices, Tensor const& values, int axis) {
    return scatter_along<true>(x, indices, values, axis);
}

Tensor scatter_add(Tensor const& x, Tensor const& indices, Tensor const& values) {
    Tensor flat = reshape(x, {-1});
    Tensor idx = reshape(indices, {-1});
    Tensor v = reshape(contiguous(broadcast_to(values, indices.shape())), {-1});
    return reshape(scatter_add_axis(flat, idx, v, 0), x.shape());
}

void slice_update_(Tensor const& dst, Tensor const& update, Shape const& starts) {
    TENSOR_CHECK(int(starts.size()) <= dst.ndim() && update.ndim() <= dst.ndim(),
                 "slice_update: update {} into {}", shape_string(update.shape()), shape_string(dst.shape()));
    Tensor u = update;
    while (u.ndim() < dst.ndim()) u = expand_dims(u, 0);
    Tensor view = dst;
    for (int i = 0; i < dst.ndim(); ++i) {
        int64_t s = i < int(starts.size()) ? starts[i] : 0;
        int64_t len = u.shape()[i];
        TENSOR_CHECK(s >= 0 && s + len <= dst.shape()[i], "slice_update: {} at {} does not fit in {}",
                     shape_string(update.shape()), shape_string(starts), shape_string(dst.shape()));
        view = slice(view, i, s, s + len);
    }
    copy_into(view, u);
}

Tensor slice_update(Tensor const& dst, Tensor const& update, Shape const& starts) {
    Tensor out = copy(dst);
    slice_update_(out, update, starts);
    return out;
}

// ---- sorting ---------------------------------------------------------------------------------

namespace {
template <class Fn>
Tensor per_row_indices(Tensor const& x, int axis, Fn&& order) {
    int a = normalize_axis(axis, x.ndim());
    Dtype work = x.dtype() == Dtype::f16 || x.dtype() == Dtype::bf16 || x.dtype() == Dtype::c64 ? Dtype::f32 : x.dtype();
    Tensor moved = contiguous(moveaxis(astype(x, work), a, -1));
    int64_t n = moved.ndim() ? moved.shape(-1) : 1;
    int64_t rows = n ? moved.size() / n : 0;
    Tensor out = empty(moved.shape(), Dtype::i32);
    int32_t* o = out.data<int32_t>();
    dispatch_dtype(work, [&]<class T>() {
        if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16> || std::is_same_v<T, c64>) {
            VERIFY_NOT_REACHED();
        } else {
            T const* p = moved.template data<T const>();
            auto run = [&](int64_t b, int64_t e) {
                std::vector<int32_t> perm(static_cast<size_t>(n));
                for (int64_t r = b; r < e; ++r) {
                    std::iota(perm.begin(), perm.end(), 0);
                    T const* row = p + r * n;
                    // NaN sorts last, as in NumPy.
                    auto less = [row](int32_t i, int32_t j) {
                        if constexpr (std::is_floating_point_v<T>) {
                            if (std::isnan(row[i])) return false;
                            if (std::isnan(row[j])) return true;
                        }
                        return row[i] < row[j];
                    };
                    order(perm, less);
                    std::copy(perm.begin(), perm.end(), o + r * n);
                }
            };
            if (rows * n >= kernels::kParallelElements && rows > 1) runtime::row_pool().parallel_for(rows, 1, run);
            else run(0, rows);
        }
    });
    return moveaxis(out, -1, a);
}
}  // namespace

namespace {
// A stable sort of one long row over the row pool: pieces sorted in parallel, then merged in
// pairs (left before right on ties, so the order of equal keys is kept).
template <class Less>
void stable_sort_parallel(std::vector<int32_t>& perm, Less less) {
    auto& pool = runtime::row_pool();
    int64_t n = int64_t(perm.size());
    int64_t pieces = 1;
    while (pieces < pool.thread_count() && n / (pieces * 2) >= 16384) pieces *= 2;
    if (pieces == 1 || runtime::RowPool::in_task()) {
        std::stable_sort(perm.begin(), perm.end(), less);
        return;
    }
    auto bound = [&](int64_t i) { return n * i / pieces; };
    pool.parallel_for(pieces, 1, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) std::stable_sort(perm.begin() + bound(p), perm.begin() + bound(p + 1), less);
    });
    std::vector<int32_t> other(perm.size());
    std::vector<int32_t>* src = &perm;
    std::vector<int32_t>* dst = &other;
    for (int64_t width = 1; width < pieces; width *= 2) {
        int64_t pairs = (pieces + 2 * width - 1) / (2 * width);
        pool.parallel_for(pairs, 1, [&](int64_t q0, int64_t q1) {
            for (int64_t q = q0; q < q1; ++q) {
                int64_t lo = bound(std::min(pieces, q * 2 * width)), mid = bound(std::min(pieces, q * 2 * width + width));
                int64_t hi = bound(std::min(pieces, (q + 1) * 2 * width));
                std::merge(src->begin() + lo, src->begin() + mid, src->begin() + mid, src->begin() + hi,
                           dst->begin() + lo, less);
            }
        });
        std::swap(src, dst);
    }
    if (src != &perm) perm.swap(*src);
}
}  // namespace

Tensor argsort(Tensor const& x, int axis) {
    int a = normalize_axis(axis, x.ndim());
    int64_t n = x.ndim() ? x.shape()[a] : 1;
    // Few long rows (a vocabulary's probabilities each token): split each row over the pool.
    bool long_rows = n >= 65536 && (n ? x.size() / n : 0) < runtime::row_pool().thread_count();
    if (long_rows)
        return per_row_indices(x, axis, [](auto& perm, auto less) { stable_sort_parallel(perm, less); });
    return per_row_indices(x, axis, [](auto& perm, auto less) { std::stable_sort(perm.begin(), perm.end(), less); });
}

Tensor sort(Tensor const& x, int axis) { return take_along_axis(x, argsort(x, axis), axis); }

Tensor argpartition(Tensor const& x, int kth, int axis) {
    int a = normalize_axis(axis, x.ndim());
    int64_t n = x.shape()[a];
    int64_t k = kth < 0 ? kth + n : kth;
    TENSOR_CHECK(k >= 0 && k < n, "argpartition: kth {} out of range for length {}", kth, n);
    return per_row_indices(x, a, [k](auto& perm, auto less) {
        std::nth_element(perm.begin(), perm.begin() + k, perm.end(), less);
    });
}

Tensor partition(Tensor const& x, int kth, int axis) {
    return take_along_axis(x, argpartition(x, kth, axis), axis);
}

std::pair<Tensor, Tensor> topk(Tensor const& x, int k, int axis) {
    int a = normalize_axis(axis, x.ndim());
    TENSOR_CHECK(k >= 0 && k <= x.shape()[a], "topk: k {} for length {}", k, x.shape()[a]);
    Tensor order = per_row_indices(x, a, [k](auto& perm, auto less) {
        auto greater = [&](int32_t i, int32_t j) { return less(j, i); };
        std::partial_sort(perm.begin(), perm.begin() + k, perm.end(), greater);
    });
    Tensor idx = contiguous(slice(order, a, 0, k));
    return {take_along_axis(x, idx, a), idx};
}

}  // namespace platform::tensor
