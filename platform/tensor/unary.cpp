#include <cmath>
#include <cstring>
#include <limits>

#include "platform/tensor/kernels/elementwise_common.h"
#include "platform/tensor/kernels/elementwise_driver.h"
#include "platform/tensor/kernels/math.h"
#include "platform/tensor/kernels/strided.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {

using kernels::for_each_strided;
using kernels::is_half;
using kernels::kIsComplex;
using kernels::kIsFloat;

// ---- unary -----------------------------------------------------------------------------------

namespace {

constexpr bool float_only(UnaryOp op) {
    switch (op) {
    case UnaryOp::negative: case UnaryOp::abs: case UnaryOp::square: case UnaryOp::sign:
    case UnaryOp::floor: case UnaryOp::ceil: case UnaryOp::round: case UnaryOp::relu:
    case UnaryOp::relu6: case UnaryOp::relu_squared: case UnaryOp::logical_not: case UnaryOp::isnan:
    case UnaryOp::isinf:
        return false;
    default:
        return true;
    }
}
constexpr bool bool_result(UnaryOp op) {
    return op == UnaryOp::logical_not || op == UnaryOp::isnan || op == UnaryOp::isinf;
}

template <UnaryOp OP, class T, bool FAST>
inline auto apply_unary(T x) {
    if constexpr (OP == UnaryOp::logical_not) {
        if constexpr (kIsComplex<T>) return x == T(0);
        else return !bool(x);
    } else if constexpr (OP == UnaryOp::isnan) {
        if constexpr (kIsFloat<T>) return bool(std::isnan(x));
        else if constexpr (kIsComplex<T>) return std::isnan(x.real()) || std::isnan(x.imag());
        else return false;
    } else if constexpr (OP == UnaryOp::isinf) {
        if constexpr (kIsFloat<T>) return bool(std::isinf(x));
        else if constexpr (kIsComplex<T>) return std::isinf(x.real()) || std::isinf(x.imag());
        else return false;
    } else if constexpr (OP == UnaryOp::negative) {
        if constexpr (std::is_same_v<T, bool>) return x;
        else return T(-x);
    } else if constexpr (OP == UnaryOp::abs) {
        if constexpr (kIsComplex<T>) return T(std::abs(x));
        else if constexpr (std::is_unsigned_v<T> || std::is_same_v<T, bool>) return x;
        else return T(x < T(0) ? T(-x) : x);
    } else if constexpr (OP == UnaryOp::square) return T(x * x);
    else if constexpr (OP == UnaryOp::sign) {
        if constexpr (kIsComplex<T>) return x == T(0) ? T(0) : x / std::abs(x);
        else if constexpr (kIsFloat<T>) return std::isnan(x) ? x : T((x > 0) - (x < 0));
        else return T((x > T(0)) - (x < T(0)));
    } else if constexpr (OP == UnaryOp::floor) {
        if constexpr (kIsFloat<T>) return std::floor(x); else return x;
    } else if constexpr (OP == UnaryOp::ceil) {
        if constexpr (kIsFloat<T>) return std::ceil(x); else return x;
    } else if constexpr (OP == UnaryOp::round) {
        if constexpr (kIsFloat<T>) return std::nearbyint(x); else return x;
    } else if constexpr (OP == UnaryOp::relu) {
        if constexpr (kIsComplex<T>) return x; else return x > T(0) ? x : T(0);
    } else if constexpr (OP == UnaryOp::relu6) {
        if constexpr (kIsComplex<T>) return x; else return x > T(0) ? (x < T(6) ? x : T(6)) : T(0);
    } else if constexpr (OP == UnaryOp::relu_squared) {
        if constexpr (kIsComplex<T>) return x; else return x > T(0) ? T(x * x) : T(0);
    } else if constexpr (kIsComplex<T>) {
        if constexpr (OP == UnaryOp::exp) return std::exp(x);
        else if constexpr (OP == UnaryOp::log) return std::log(x);
        else if constexpr (OP == UnaryOp::sqrt) return std::sqrt(x);
        else if constexpr (OP == UnaryOp::sin) return std::sin(x);
        else if constexpr (OP == UnaryOp::cos) return std::cos(x);
        else if constexpr (OP == UnaryOp::reciprocal) return T(1) / x;
        else return x;
    } else {
        float v = float(x);
        if constexpr (OP == UnaryOp::sqrt) return std::sqrt(v);
        else if constexpr (OP == UnaryOp::rsqrt) return 1.0f / std::sqrt(v);
        else if constexpr (OP == UnaryOp::reciprocal) return 1.0f / v;
        else if constexpr (OP == UnaryOp::exp) {
            if constexpr (FAST) return kernels::fast_exp(v); else return std::exp(v);
        }
        else if constexpr (OP == UnaryOp::expm1) return std::expm1(v);
        else if constexpr (OP == UnaryOp::log) return std::log(v);
        else if constexpr (OP == UnaryOp::log1p) return std::log1p(v);
        else if constexpr (OP == UnaryOp::log2) return std::log2(v);
        else if constexpr (OP == UnaryOp::log10) return std::log10(v);
        else if constexpr (OP == UnaryOp::sin) return std::sin(v);
        else if constexpr (OP == UnaryOp::cos) return std::cos(v);
        else if constexpr (OP == UnaryOp::tan) return std::tan(v);
        else if constexpr (OP == UnaryOp::arcsin) return std::asin(v);
        else if constexpr (OP == UnaryOp::arccos) return std::acos(v);
        else if constexpr (OP == UnaryOp::arctan) return std::atan(v);
        else if constexpr (OP == UnaryOp::sinh) return std::sinh(v);
        else if constexpr (OP == UnaryOp::cosh) return std::cosh(v);
        else if constexpr (OP == UnaryOp::tanh) return std::tanh(v);
        else if constexpr (OP == UnaryOp::sigmoid) {
            if constexpr (FAST) return 1.0f / (1.0f + kernels::fast_exp(-v)); else return kernels::sigmoidf(v);
        }
        else if constexpr (OP == UnaryOp::erf) return std::erf(v);
        else if constexpr (OP == UnaryOp::erfinv) return kernels::erfinvf(v);
        else if constexpr (OP == UnaryOp::silu) {
            if constexpr (FAST) return v / (1.0f + kernels::fast_exp(-v)); else return v * kernels::sigmoidf(v);
        }
        else if constexpr (OP == UnaryOp::gelu) {
            if constexpr (FAST) return kernels::fast_gelu(v); else return kernels::geluf(v);
        }
        else if constexpr (OP == UnaryOp::gelu_tanh) return kernels::gelu_tanhf(v);
        else if constexpr (OP == UnaryOp::mish) return v * std::tanh(kernels::softplusf(v));
        else if constexpr (OP == UnaryOp::softplus) return kernels::softplusf(v);
        else if constexpr (OP == UnaryOp::elu) return v > 0 ? v : std::expm1(v);
        else return v;
    }
}

template <class Fn>
decltype(auto) dispatch_unary(UnaryOp op, Fn&& fn) {
    switch (op) {
#define CASE(name) case UnaryOp::name: return fn(std::integral_constant<UnaryOp, UnaryOp::name>{});
        CASE(negative) CASE(abs) CASE(square) CASE(sign) CASE(sqrt) CASE(rsqrt) CASE(reciprocal) CASE(exp)
        CASE(expm1) CASE(log) CASE(log1p) CASE(log2) CASE(log10) CASE(sin) CASE(cos) CASE(tan)
        CASE(arcsin) CASE(arccos) CASE(arctan) CASE(sinh) CASE(cosh) CASE(tanh) CASE(sigmoid) CASE(erf)
        CASE(erfinv) CASE(floor) CASE(ceil) CASE(round) CASE(relu) CASE(relu6) CASE(relu_squared)
        CASE(silu) CASE(gelu) CASE(gelu_tanh) CASE(mish) CASE(softplus) CASE(elu) CASE(logical_not)
        CASE(isnan) CASE(isinf)
#undef CASE
    }
    __builtin_unreachable();
}

struct UnaryPlan {
    Dtype result, work, out;
};

UnaryPlan plan_unary(Dtype in, UnaryOp op) {
    Dtype r = in;
    if (float_only(op) && is_integral(in)) r = Dtype::f32;
    if (op == UnaryOp::abs && in == Dtype::c64) return {Dtype::f32, Dtype::c64, Dtype::c64};
    Dtype work = is_half(r) ? Dtype::f32 : r;
    if (bool_result(op)) return {Dtype::boolean, is_half(in) ? Dtype::f32 : in, Dtype::boolean};
    return {r, work, work};
}

// Ops whose fast form differs from the reference one.
constexpr bool has_fast_form(UnaryOp op) {
    return op == UnaryOp::exp || op == UnaryOp::sigmoid || op == UnaryOp::silu || op == UnaryOp::gelu;
}

template <UnaryOp OP, class T, bool FAST>
void unary_kernel(void* out, void const* in, int64_t n) {
    using O = std::conditional_t<bool_result(OP), bool, T>;
    O* o = static_cast<O*>(out);
    T const* v = static_cast<T const*>(in);
    for (int64_t i = 0; i < n; ++i) o[i] = convert_value<O>(apply_unary<OP, T, FAST>(v[i]));
}

// The contiguous kernel of one op in one compute type. Only the pairs the plan can reach are
// compiled: float-only math never runs on integers (they are widened to f32 first), and the fast
// and reference forms share one copy where they agree.
kernels::UnaryKernel pick_unary(UnaryOp op, Dtype work, bool fast) {
    return dispatch_compute_dtype(work, [&]<class T>() -> kernels::UnaryKernel {
        return dispatch_unary(op, [&](auto opc) -> kernels::UnaryKernel {
            constexpr UnaryOp OP = decltype(opc)::value;
            if constexpr (float_only(OP) && !kIsFloat<T> && !kIsComplex<T>) {
                return nullptr;
            } else if constexpr (has_fast_form(OP) && kIsFloat<T>) {
                return fast ? &unary_kernel<OP, T, true> : &unary_kernel<OP, T, false>;
            } else {
                return &unary_kernel<OP, T, false>;
            }
        });
    });
}

template <bool FAST>
Tensor unary_impl(Tensor const& x, UnaryOp op) {
    UnaryPlan plan = plan_unary(x.dtype(), op);
    Tensor xw = kernels::loads_directly(x.dtype(), plan.work) ? x : astype(x, plan.work);
    // Half results are narrowed as they are stored.
    Dtype stored = plan.out == plan.work && kernels::loads_directly(plan.result, plan.work) ? plan.result : plan.out;
    Tensor out = empty(x.shape(), stored);
    kernels::UnaryKernel kernel = pick_unary(op, plan.work, FAST);
    TENSOR_CHECK(kernel != nullptr, "unary op {} on {}", int(op), dtype_name(plan.work));
    kernels::run_unary(out, plan.out, xw, plan.work, kernel, FAST);
    if (op == UnaryOp::abs && x.dtype() == Dtype::c64) return real(out);
    return astype(out, plan.result);
}

}  // namespace

Tensor unary(Tensor const& x, UnaryOp op) { return unary_impl<true>(x, op); }
Tensor unary_reference(Tensor const& x, UnaryOp op) { return unary_impl<false>(x, op); }

Tensor negative(Tensor const& x) { return unary(x, UnaryOp::negative); }
Tensor abs(Tensor const& x) { return unary(x, UnaryOp::abs); }
Tensor square(Tensor const& x) { return unary(x, UnaryOp::square); }
Tensor sign(Tensor const& x) { return unary(x, UnaryOp::sign); }
Tensor sqrt(Tensor const& x) { return unary(x, UnaryOp::sqrt); }
Tensor rsqrt(Tensor const& x) { return unary(x, UnaryOp::rsqrt); }
Tensor reciprocal(Tensor const& x) { return unary(x, UnaryOp::reciprocal); }
Tensor exp(Tensor const& x) { return unary(x, UnaryOp::exp); }
Tensor expm1(Tensor const& x) { return unary(x, UnaryOp::expm1); }
Tensor log(Tensor const& x) { return unary(x, UnaryOp::log); }
Tensor log1p(Tensor const& x) { return unary(x, UnaryOp::log1p); }
Tensor log2(Tensor const& x) { return unary(x, UnaryOp::log2); }
Tensor log10(Tensor const& x) { return unary(x, UnaryOp::log10); }
Tensor sin(Tensor const& x) { return unary(x, UnaryOp::sin); }
Tensor cos(Tensor const& x) { return unary(x, UnaryOp::cos); }
Tensor tan(Tensor const& x) { return unary(x, UnaryOp::tan); }
Tensor arcsin(Tensor const& x) { return unary(x, UnaryOp::arcsin); }
Tensor arccos(Tensor const& x) { return unary(x, UnaryOp::arccos); }
Tensor arctan(Tensor const& x) { return unary(x, UnaryOp::arctan); }
Tensor sinh(Tensor const& x) { return unary(x, UnaryOp::sinh); }
Tensor cosh(Tensor const& x) { return unary(x, UnaryOp::cosh); }
Tensor tanh(Tensor const& x) { return unary(x, UnaryOp::tanh); }
Tensor sigmoid(Tensor const& x) { return unary(x, UnaryOp::sigmoid); }
Tensor erf(Tensor const& x) { return unary(x, UnaryOp::erf); }
Tensor erfinv(Tensor const& x) { return unary(x, UnaryOp::erfinv); }
Tensor floor(Tensor const& x) { return unary(x, UnaryOp::floor); }
Tensor ceil(Tensor const& x) { return unary(x, UnaryOp::ceil); }
Tensor round(Tensor const& x) { return unary(x, UnaryOp::round); }
Tensor logical_not(Tensor const& x) { return unary(x, UnaryOp::logical_not); }
Tensor isnan(Tensor const& x) { return unary(x, UnaryOp::isnan); }
Tensor isinf(Tensor const& x) { return unary(x, UnaryOp::isinf); }

Tensor power(Tensor const& x, double p) {
    if (p == 2) return square(x);
    if (p == 1) return x;
    if (p == 3) return multiply(square(x), x);
    if (p == 0.5) return sqrt(x);
    if (p == -1) return reciprocal(x);
    return power(x, scalar_like(x, p));
}

Tensor clip(Tensor const& x, std::optional<double> lo, std::optional<double> hi) {
    Tensor r = x;
    if (lo) r = maximum(r, scalar_like(x, *lo));
    if (hi) r = minimum(r, scalar_like(x, *hi));
    return r;
}

Tensor where(Tensor const& cond, Tensor const& a, Tensor const& b) {
    Dtype r = promote_types(a.dtype(), b.dtype());
    Shape shape = broadcast_shapes(broadcast_shapes(cond.shape(), a.shape()), b.shape());
    Tensor c = astype(cond, Dtype::boolean), aw = astype(a, r), bw = astype(b, r);
    Tensor out = empty(shape, r);
    dispatch_dtype(r, [&]<class T>() {
        for_each_strided<4>(shape,
                            {static_cast<char*>(out.raw_data()), static_cast<char*>(c.raw_data()),
                             static_cast<char*>(aw.raw_data()), static_cast<char*>(bw.raw_data())},
                            {kernels::byte_strides(out), kernels::broadcast_byte_strides(c, shape),
                             kernels::broadcast_byte_strides(aw, shape), kernels::broadcast_byte_strides(bw, shape)},
                            [](std::array<char*, 4> p, int64_t n, std::array<int64_t, 4> s) {
                                T* o = reinterpret_cast<T*>(p[0]);
                                for (int64_t i = 0; i < n; ++i)
                                    o[i] = *reinterpret_cast<bool const*>(p[1] + i * s[1])
                                               ? *reinterpret_cast<T const*>(p[2] + i * s[2])
                                               : *reinterpret_cast<T const*>(p[3] + i * s[3]);
                            });
    });
    return out;
}

Tensor where(Tensor const& cond, Tensor const& a, double b) { return where(cond, a, scalar_like(a, b)); }
Tensor where(Tensor const& cond, double a, Tensor const& b) { return where(cond, scalar_like(b, a), b); }

Tensor nan_to_num(Tensor const& x, double nan_value, std::optional<double> posinf, std::optional<double> neginf) {
    if (!is_floating(x.dtype())) return x;
    double big = x.dtype() == Dtype::f16 ? 65504.0 : double(std::numeric_limits<float>::max());
    if (x.dtype() == Dtype::bf16) big = 3.3895313892515355e38;
    Tensor r = where(isnan(x), scalar(nan_value, x.dtype()), x);
    r = where(logical_and(isinf(r), greater(r, scalar(0, x.dtype()))), scalar(posinf.value_or(big), x.dtype()), r);
    r = where(logical_and(isinf(r), less(r, scalar(0, x.dtype()))), scalar(neginf.value_or(-big), x.dtype()), r);
    return r;
}

Tensor real(Tensor const& z) {
    if (z.dtype() != Dtype::c64) return z;
    Shape shape = z.shape();
    Strides strides = z.strides();
    for (auto& s : strides) s *= 2;
    return copy(Tensor(z.storage(), shape, strides, z.offset() * 2, Dtype::f32));
}

Tensor imag(Tensor const& z) {
    if (z.dtype() != Dtype::c64) return zeros(z.shape(), z.dtype());
    Strides strides = z.strides();
    for (auto& s : strides) s *= 2;
    return copy(Tensor(z.storage(), z.shape(), strides, z.offset() * 2 + 1, Dtype::f32));
}

Tensor complex_from(Tensor const& re, Tensor const& im) {
    Shape shape = broadcast_shapes(re.shape(), im.shape());
    Tensor out = empty(shape, Dtype::c64);
    Strides strides = out.strides();
    for (auto& s : strides) s *= 2;
    copy_into(Tensor(out.storage(), shape, strides, 0, Dtype::f32), re);
    copy_into(Tensor(out.storage(), shape, strides, 1, Dtype::f32), im);
    return out;
}

Tensor abs_squared(Tensor const& z) {
    if (z.dtype() != Dtype::c64) return square(astype(z, Dtype::f32));
    return add(square(real(z)), square(imag(z)));
}

}  // namespace platform::tensor
