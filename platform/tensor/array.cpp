#include "platform/tensor/array.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "platform/base/result.h"
#include "platform/tensor/kernels/strided.h"

namespace platform::tensor {

namespace detail {
void check_failed(char const* file, int line, std::string const& message) {
    std::fprintf(stderr, "tensor: %s (%s:%d)\n", message.c_str(), file, line);
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

Tensor::Tensor(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype)
    : m_storage(std::move(storage)), m_shape(std::move(shape)), m_strides(std::move(strides)),
      m_offset(offset), m_dtype(dtype) {
    VERIFY(m_shape.size() == m_strides.size());
}

int64_t Tensor::shape(int axis) const { return m_shape[normalize_axis(axis, ndim())]; }

int64_t Tensor::size() const { return shape_size(m_shape); }

bool Tensor::is_contiguous() const {
    int64_t expected = 1;
    for (int ax = ndim() - 1; ax >= 0; --ax) {
        if (m_shape[ax] == 1) continue;
        if (m_strides[ax] != expected) return false;
        expected *= m_shape[ax];
    }
    return true;
}

template <class T>
T Tensor::item() const {
    TENSOR_CHECK(size() == 1, "item() on a tensor of shape {}", shape_string(m_shape));
    return dispatch_dtype(m_dtype, [&]<class S>() {
        S v = *(static_cast<S const*>(m_storage->data()) + m_offset);
        if constexpr (std::is_same_v<T, double>) {
            if constexpr (std::is_same_v<S, int64_t>) return double(v);
            else return double(convert_value<float>(v));
        }
        else return convert_value<T>(v);
    });
}

template <class T>
std::vector<T> Tensor::to_vector() const {
    Tensor c = contiguous(astype(*this, dtype_of<T>()));
    std::vector<T> out(size_t(c.size()));
    if (!out.empty()) std::memcpy(out.data(), c.raw_data(), out.size() * sizeof(T));
    return out;
}

template float Tensor::item<float>() const;
template double Tensor::item<double>() const;
template int32_t Tensor::item<int32_t>() const;
template int64_t Tensor::item<int64_t>() const;
template uint32_t Tensor::item<uint32_t>() const;
template uint8_t Tensor::item<uint8_t>() const;
template bool Tensor::item<bool>() const;
template c64 Tensor::item<c64>() const;
template std::vector<float> Tensor::to_vector<float>() const;
template std::vector<int32_t> Tensor::to_vector<int32_t>() const;
template std::vector<int64_t> Tensor::to_vector<int64_t>() const;
template std::vector<uint32_t> Tensor::to_vector<uint32_t>() const;
template std::vector<uint8_t> Tensor::to_vector<uint8_t>() const;
template std::vector<c64> Tensor::to_vector<c64>() const;
template std::vector<f16> Tensor::to_vector<f16>() const;
template std::vector<bf16> Tensor::to_vector<bf16>() const;

std::string Tensor::description() const {
    return fmt::format("Tensor({}, {})", dtype_name(m_dtype), shape_string(m_shape));
}

Strides contiguous_strides(Shape const& shape) {
    Strides s(shape.size());
    int64_t acc = 1;
    for (int ax = int(shape.size()) - 1; ax >= 0; --ax) {
        s[ax] = acc;
        acc *= std::max<int64_t>(shape[ax], 1);
    }
    return s;
}

int64_t shape_size(Shape const& shape) {
    int64_t n = 1;
    for (auto v : shape) n *= v;
    return n;
}

int normalize_axis(int axis, int ndim) {
    int a = axis < 0 ? axis + ndim : axis;
    TENSOR_CHECK(a >= 0 && a < ndim, "axis {} out of range for {} dimensions", axis, ndim);
    return a;
}

std::string shape_string(Shape const& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// ---- creation --------------------------------------------------------------------------------

Tensor empty(Shape const& shape, Dtype dtype) {
    for (auto v : shape) TENSOR_CHECK(v >= 0, "negative length in shape {}", shape_string(shape));
    size_t bytes = std::max<size_t>(1, size_t(shape_size(shape)) * dtype_size(dtype));
    return Tensor(Storage::allocate(bytes), shape, contiguous_strides(shape), 0, dtype);
}

Tensor full(Shape const& shape, double value, Dtype dtype) {
    Tensor t = empty(shape, dtype);
    dispatch_dtype(dtype, [&]<class T>() {
        T v;
        if constexpr (std::is_same_v<T, int64_t>) v = int64_t(value);
        else if constexpr (std::is_same_v<T, c64>) v = c64(float(value), 0.0f);
        else v = convert_value<T>(float(value));
        std::fill_n(t.data<T>(), t.size(), v);
    });
    return t;
}

Tensor zeros(Shape const& shape, Dtype dtype) {
    Tensor t = empty(shape, dtype);
    std::memset(t.raw_data(), 0, t.nbytes());
    return t;
}

Tensor ones(Shape const& shape, Dtype dtype) { return full(shape, 1.0, dtype); }

Tensor scalar(double value, Dtype dtype) { return full({}, value, dtype); }

Tensor arange(double start, double stop, double step, Dtype dtype) {
    TENSOR_CHECK(step != 0, "arange with step 0");
    int64_t n = std::max<int64_t>(0, int64_t(std::ceil((stop - start) / step)));
    Tensor t = empty({n}, dtype);
    dispatch_dtype(dtype, [&]<class T>() {
        T* p = t.data<T>();
        for (int64_t i = 0; i < n; ++i) {
            double v = start + double(i) * step;
            if constexpr (std::is_same_v<T, int64_t>) p[i] = int64_t(v);
            else if constexpr (std::is_same_v<T, c64>) p[i] = c64(float(v), 0.0f);
            else p[i] = convert_value<T>(float(v));
        }
    });
    return t;
}

Tensor arange(int64_t stop, Dtype dtype) { return arange(0.0, double(stop), 1.0, dtype); }

Tensor linspace(double start, double stop, int64_t num, Dtype dtype) {
    Tensor t = empty({num}, Dtype::f32);
    float* p = t.data<float>();
    for (int64_t i = 0; i < num; ++i)
        p[i] = num == 1 ? float(start) : float(start + (stop - start) * double(i) / double(num - 1));
    return astype(t, dtype);
}

Tensor tri(int64_t n, int64_t m, int k, Dtype dtype) {
    Tensor t = empty({n, m}, Dtype::f32);
    float* p = t.data<float>();
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < m; ++j) p[i * m + j] = j <= i + k ? 1.0f : 0.0f;
    return astype(t, dtype);
}

template <class T>
Tensor from_vector(std::span<T const> values, Shape const& shape) {
    TENSOR_CHECK(int64_t(values.size()) == shape_size(shape), "from_vector: {} values for shape {}",
                 values.size(), shape_string(shape));
    Tensor t = empty(shape, dtype_of<T>());
    if (!values.empty()) std::memcpy(t.raw_data(), values.data(), values.size() * sizeof(T));
    return t;
}

template Tensor from_vector<float>(std::span<float const>, Shape const&);
template Tensor from_vector<f16>(std::span<f16 const>, Shape const&);
template Tensor from_vector<bf16>(std::span<bf16 const>, Shape const&);
template Tensor from_vector<int32_t>(std::span<int32_t const>, Shape const&);
template Tensor from_vector<int64_t>(std::span<int64_t const>, Shape const&);
template Tensor from_vector<uint32_t>(std::span<uint32_t const>, Shape const&);
template Tensor from_vector<uint8_t>(std::span<uint8_t const>, Shape const&);
template Tensor from_vector<c64>(std::span<c64 const>, Shape const&);

template <>
Tensor from_vector<bool>(std::span<bool const> values, Shape const& shape) {
    TENSOR_CHECK(int64_t(values.size()) == shape_size(shape), "from_vector: {} values for shape {}",
                 values.size(), shape_string(shape));
    Tensor t = empty(shape, Dtype::boolean);
    std::copy(values.begin(), values.end(), t.data<bool>());
    return t;
}

Tensor from_bool_vector(std::vector<bool> const& values, Shape const& shape) {
    TENSOR_CHECK(int64_t(values.size()) == shape_size(shape), "from_vector: {} values for shape {}",
                 values.size(), shape_string(shape));
    Tensor t = empty(shape, Dtype::boolean);
    std::copy(values.begin(), values.end(), t.data<bool>());
    return t;
}

Tensor from_bytes(void const* bytes, Shape const& shape, Dtype dtype) {
    Tensor t = empty(shape, dtype);
    if (t.nbytes() > 0) std::memcpy(t.raw_data(), bytes, t.nbytes());
    return t;
}

// ---- views -----------------------------------------------------------------------------------

Tensor transpose(Tensor const& x, std::vector<int> const& axes) {
    TENSOR_CHECK(int(axes.size()) == x.ndim(), "transpose: {} axes for {} dimensions", axes.size(), x.ndim());
    Shape shape(axes.size());
    Strides strides(axes.size());
    std::vector<bool> seen(axes.size(), false);
    for (size_t i = 0; i < axes.size(); ++i) {
        int a = normalize_axis(axes[i], x.ndim());
        TENSOR_CHECK(!seen[a], "transpose: axis {} repeated", a);
        seen[a] = true;
        shape[i] = x.shape()[a];
        strides[i] = x.strides()[a];
    }
    return Tensor(x.storage(), shape, strides, x.offset(), x.dtype());
}

Tensor transpose(Tensor const& x) {
    std::vector<int> axes(x.ndim());
    for (int i = 0; i < x.ndim(); ++i) axes[i] = x.ndim() - 1 - i;
    return transpose(x, axes);
}

Tensor swapaxes(Tensor const& x, int a, int b) {
    std::vector<int> axes(x.ndim());
    std::iota(axes.begin(), axes.end(), 0);
    std::swap(axes[normalize_axis(a, x.ndim())], axes[normalize_axis(b, x.ndim())]);
    return transpose(x, axes);
}

Tensor moveaxis(Tensor const& x, int from, int to) {
    int f = normalize_axis(from, x.ndim()), t = normalize_axis(to, x.ndim());
    std::vector<int> axes;
    for (int i = 0; i < x.ndim(); ++i)
        if (i != f) axes.push_back(i);
    axes.insert(axes.begin() + t, f);
    return transpose(x, axes);
}

namespace {
// Strides for viewing x as `shape` without a copy, when its layout allows (NumPy's rule).
bool reshape_strides(Tensor const& x, Shape const& shape, Strides* out) {
    Shape old_shape;
    Strides old_strides;
    for (int i = 0; i < x.ndim(); ++i)
        if (x.shape()[i] != 1) {
            old_shape.push_back(x.shape()[i]);
            old_strides.push_back(x.strides()[i]);
        }
    out->assign(shape.size(), 0);
    size_t oi = 0, ni = 0;
    size_t on = old_shape.size(), nn = shape.size();
    while (ni < nn && oi < on) {
        if (shape[ni] == 1) {
            (*out)[ni] = 0;
            ++ni;
            continue;
        }
        size_t oj = oi + 1, nj = ni + 1;
        int64_t op = old_shape[oi], np = shape[ni];
        while (op != np) {
            if (np < op) np *= shape[nj++];
            else op *= old_shape[oj++];
        }
        for (size_t k = oi; k + 1 < oj; ++k)
            if (old_strides[k] != old_strides[k + 1] * old_shape[k + 1]) return false;
        (*out)[nj - 1] = old_strides[oj - 1];
        for (size_t k = nj - 1; k > ni; --k) (*out)[k - 1] = (*out)[k] * shape[k];
        oi = oj;
        ni = nj;
    }
    for (; ni < nn; ++ni) (*out)[ni] = 0;
    return true;
}
}  // namespace

Tensor reshape(Tensor const& x, Shape shape) {
    int infer = -1;
    int64_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            TENSOR_CHECK(infer < 0, "reshape: more than one -1 in {}", shape_string(shape));
            infer = int(i);
        } else {
            known *= shape[i];
        }
    }
    if (infer >= 0) {
        TENSOR_CHECK(known != 0 && x.size() % known == 0, "reshape: cannot infer {} from {}",
                     shape_string(shape), shape_string(x.shape()));
        shape[infer] = x.size() / known;
    }
    TENSOR_CHECK(shape_size(shape) == x.size(), "reshape: {} to {} changes the size",
                 shape_string(x.shape()), shape_string(shape));
    if (x.size() == 0) return empty(shape, x.dtype());
    Strides strides;
    if (reshape_strides(x, shape, &strides)) return Tensor(x.storage(), shape, strides, x.offset(), x.dtype());
    Tensor c = contiguous(x);
    return Tensor(c.storage(), shape, contiguous_strides(shape), c.offset(), c.dtype());
}

Tensor flatten(Tensor const& x, int start_axis, int end_axis) {
    if (x.ndim() == 0) return reshape(x, {1});
    int s = normalize_axis(start_axis, x.ndim()), e = normalize_axis(end_axis, x.ndim());
    Shape shape(x.shape().begin(), x.shape().begin() + s);
    int64_t n = 1;
    for (int i = s; i <= e; ++i) n *= x.shape()[i];
    shape.push_back(n);
    shape.insert(shape.end(), x.shape().begin() + e + 1, x.shape().end());
    return reshape(x, shape);
}

Tensor expand_dims(Tensor const& x, int axis) {
    int a = normalize_axis(axis, x.ndim() + 1);
    Shape shape = x.shape();
    Strides strides = x.strides();
    shape.insert(shape.begin() + a, 1);
    strides.insert(strides.begin() + a, 0);
    return Tensor(x.storage(), shape, strides, x.offset(), x.dtype());
}

Tensor squeeze(Tensor const& x, int axis) {
    int a = normalize_axis(axis, x.ndim());
    TENSOR_CHECK(x.shape()[a] == 1, "squeeze: axis {} of {} has length {}", axis, shape_string(x.shape()),
                 x.shape()[a]);
    Shape shape = x.shape();
    Strides strides = x.strides();
    shape.erase(shape.begin() + a);
    strides.erase(strides.begin() + a);
    return Tensor(x.storage(), shape, strides, x.offset(), x.dtype());
}

Tensor squeeze(Tensor const& x) {
    Shape shape;
    Strides strides;
    for (int i = 0; i < x.ndim(); ++i)
        if (x.shape()[i] != 1) {
            shape.push_back(x.shape()[i]);
            strides.push_back(x.strides()[i]);
        }
    return Tensor(x.storage(), shape, strides, x.offset(), x.dtype());
}

Shape broadcast_shapes(Shape const& a, Shape const& b) {
    size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (size_t i = 0; i < n; ++i) {
        int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        TENSOR_CHECK(da == db || da == 1 || db == 1, "shapes {} and {} do not broadcast", shape_string(a),
                     shape_string(b));
        out[i] = da == 1 ? db : da;
    }
    return out;
}

Tensor broadcast_to(Tensor const& x, Shape const& shape) {
    TENSOR_CHECK(int(shape.size()) >= x.ndim(), "broadcast_to: {} to {}", shape_string(x.shape()),
                 shape_string(shape));
    int off = int(shape.size()) - x.ndim();
    Strides strides(shape.size(), 0);
    for (int i = 0; i < x.ndim(); ++i) {
        int64_t d = x.shape()[i];
        TENSOR_CHECK(d == shape[off + i] || d == 1, "broadcast_to: {} to {}", shape_string(x.shape()),
                     shape_string(shape));
        strides[off + i] = d == 1 ? 0 : x.strides()[i];
    }
    return Tensor(x.storage(), shape, strides, x.offset(), x.dtype());
}

Tensor slice(Tensor const& x, int axis, int64_t start, int64_t stop, int64_t step) {
    int a = normalize_axis(axis, x.ndim());
    TENSOR_CHECK(step != 0, "slice with step 0");
    int64_t n = x.shape()[a];
    // Python's slice.indices rules.
    auto clampi = [&](int64_t v, bool is_start) {
        if (v < 0) v += n;
        if (step > 0) return std::clamp<int64_t>(v, 0, n);
        (void)is_start;
        return std::clamp<int64_t>(v, -1, n - 1);
    };
    int64_t s = clampi(start, true), e = clampi(stop, false);
    if (stop == INT64_MAX) e = step > 0 ? n : -1;
    if (stop == INT64_MIN) e = -1;
    int64_t len = step > 0 ? std::max<int64_t>(0, (e - s + step - 1) / step)
                           : std::max<int64_t>(0, (s - e + (-step) - 1) / (-step));
    Shape shape = x.shape();
    Strides strides = x.strides();
    shape[a] = len;
    strides[a] = x.strides()[a] * step;
    int64_t offset = x.offset() + (len > 0 ? s * x.strides()[a] : 0);
    return Tensor(x.storage(), shape, strides, offset, x.dtype());
}

Tensor slice(Tensor const& x, Shape const& starts, Shape const& stops, Shape const& steps) {
    TENSOR_CHECK(starts.size() == stops.size() && int(starts.size()) <= x.ndim(),
                 "slice: {} starts and {} stops for {} dimensions", starts.size(), stops.size(), x.ndim());
    Tensor r = x;
    for (size_t i = 0; i < starts.size(); ++i)
        r = slice(r, int(i), starts[i], stops[i], i < steps.size() ? steps[i] : 1);
    return r;
}

Tensor flip(Tensor const& x, int axis) {
    int a = normalize_axis(axis, x.ndim());
    Strides strides = x.strides();
    int64_t n = x.shape()[a];
    int64_t offset = x.offset() + (n > 0 ? (n - 1) * strides[a] : 0);
    strides[a] = -strides[a];
    return Tensor(x.storage(), x.shape(), strides, offset, x.dtype());
}

Tensor as_strided(Tensor const& x, Shape const& shape, Strides const& strides, int64_t offset) {
    TENSOR_CHECK(shape.size() == strides.size(), "as_strided: {} lengths and {} strides", shape.size(),
                 strides.size());
    int64_t lo = x.offset() + offset, hi = lo;
    bool any = shape_size(shape) > 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        int64_t span = (shape[i] - 1) * strides[i];
        if (span < 0) lo += span;
        else hi += span;
    }
    int64_t cap = int64_t(x.storage()->bytes() / x.itemsize());
    TENSOR_CHECK(!any || (lo >= 0 && hi < cap), "as_strided: view {} strides {} reaches outside the storage",
                 shape_string(shape), shape_string(strides));
    return Tensor(x.storage(), shape, strides, x.offset() + offset, x.dtype());
}

Tensor view_as(Tensor const& x, Dtype dtype) {
    TENSOR_CHECK(dtype_size(dtype) == x.itemsize(), "view_as: {} and {} differ in size", dtype_name(x.dtype()),
                 dtype_name(dtype));
    return Tensor(x.storage(), x.shape(), x.strides(), x.offset(), dtype);
}

// ---- copies ----------------------------------------------------------------------------------

void copy_into(Tensor const& dst, Tensor const& src) {
    Shape const& shape = dst.shape();
    Tensor s = broadcast_to(src, shape);
    dispatch_dtype(dst.dtype(), [&]<class D>() {
        dispatch_dtype(s.dtype(), [&]<class S>() {
            kernels::for_each_strided<2>(
                shape, {static_cast<char*>(dst.raw_data()), static_cast<char*>(s.raw_data())},
                {kernels::byte_strides(dst), kernels::byte_strides(s)},
                [](std::array<char*, 2> p, int64_t n, std::array<int64_t, 2> st) {
                    if constexpr (std::is_same_v<D, S>) {
                        if (st[0] == int64_t(sizeof(D)) && st[1] == int64_t(sizeof(S))) {
                            std::memcpy(p[0], p[1], size_t(n) * sizeof(D));
                            return;
                        }
                    }
                    if (st[0] == int64_t(sizeof(D)) && st[1] == int64_t(sizeof(S))) {
                        D* d = reinterpret_cast<D*>(p[0]);
                        S const* sp = reinterpret_cast<S const*>(p[1]);
                        for (int64_t i = 0; i < n; ++i) d[i] = convert_value<D>(sp[i]);
                        return;
                    }
                    for (int64_t i = 0; i < n; ++i)
                        *reinterpret_cast<D*>(p[0] + i * st[0]) =
                            convert_value<D>(*reinterpret_cast<S const*>(p[1] + i * st[1]));
                });
        });
    });
}

Tensor copy(Tensor const& x) {
    Tensor out = empty(x.shape(), x.dtype());
    copy_into(out, x);
    return out;
}

Tensor contiguous(Tensor const& x) {
    if (x.is_contiguous()) return x;
    return copy(x);
}

Tensor astype(Tensor const& x, Dtype dtype) {
    if (x.dtype() == dtype) return x;
    Tensor out = empty(x.shape(), dtype);
    copy_into(out, x);
    return out;
}

}  // namespace platform::tensor
