#include <cmath>
#include <cstring>
#include <limits>

#include "platform/tensor/kernels/elementwise_common.h"
#include "platform/tensor/kernels/elementwise_driver.h"
#include "platform/tensor/kernels/math.h"
#include "platform/tensor/kernels/strided.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {
namespace {

using kernels::for_each_strided;
using kernels::is_half;
using kernels::kIsComplex;
using kernels::kIsFloat;

constexpr bool is_comparison(BinaryOp op) { return op >= BinaryOp::equal && op <= BinaryOp::greater_equal; }
constexpr bool is_logical(BinaryOp op) { return op == BinaryOp::logical_and || op == BinaryOp::logical_or; }


// One binary op on values of the work type T (float, an integer type, bool or complex).
template <BinaryOp OP, class T>
inline auto apply_binary(T x, T y) {
    if constexpr (OP == BinaryOp::add) return T(x + y);
    else if constexpr (OP == BinaryOp::subtract) return T(x - y);
    else if constexpr (OP == BinaryOp::multiply) return T(x * y);
    else if constexpr (OP == BinaryOp::divide) {
        if constexpr (kIsFloat<T> || kIsComplex<T>) return T(x / y);
        else return T(y == T(0) ? T(0) : T(x / y));
    } else if constexpr (OP == BinaryOp::maximum) {
        if constexpr (kIsFloat<T>) return (std::isnan(x) || x > y) ? x : y;
        else if constexpr (kIsComplex<T>) return std::abs(x) >= std::abs(y) ? x : y;
        else return x > y ? x : y;
    } else if constexpr (OP == BinaryOp::minimum) {
        if constexpr (kIsFloat<T>) return (std::isnan(x) || x < y) ? x : y;
        else if constexpr (kIsComplex<T>) return std::abs(x) <= std::abs(y) ? x : y;
        else return x < y ? x : y;
    } else if constexpr (OP == BinaryOp::power) {
        if constexpr (kIsFloat<T>) return std::pow(x, y);
        else if constexpr (kIsComplex<T>) return std::pow(x, y);
        else if constexpr (std::is_same_v<T, bool>) return bool(x || !y);
        else {
            if (y < T(0)) return T(x == T(1) ? 1 : 0);
            T r = 1, b = x;
            for (auto e = y; e > T(0); e = T(e / 2)) {
                if (e & T(1)) r = T(r * b);
                b = T(b * b);
            }
            return r;
        }
    } else if constexpr (OP == BinaryOp::floor_divide) {
        if constexpr (kIsFloat<T>) return std::floor(x / y);
        else if constexpr (kIsComplex<T> || std::is_same_v<T, bool>) return T(x / y);
        else if constexpr (std::is_unsigned_v<T>) return T(y == 0 ? 0 : x / y);
        else {
            if (y == 0) return T(0);
            T q = T(x / y);
            if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
            return q;
        }
    } else if constexpr (OP == BinaryOp::remainder) {
        if constexpr (kIsFloat<T>) {
            T r = std::fmod(x, y);
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return r;
        } else if constexpr (kIsComplex<T> || std::is_same_v<T, bool>) return T(0);
        else if constexpr (std::is_unsigned_v<T>) return T(y == 0 ? 0 : x % y);
        else {
            if (y == 0) return T(0);
            T r = T(x % y);
            if (r != 0 && ((r < 0) != (y < 0))) r = T(r + y);
            return r;
        }
    } else if constexpr (OP == BinaryOp::arctan2) {
        if constexpr (kIsFloat<T>) return std::atan2(x, y);
        else return T(0);
    } else if constexpr (OP == BinaryOp::equal) return x == y;
    else if constexpr (OP == BinaryOp::not_equal) return x != y;
    else if constexpr (kIsComplex<T>) return false;
    else if constexpr (OP == BinaryOp::less) return x < y;
    else if constexpr (OP == BinaryOp::less_equal) return x <= y;
    else if constexpr (OP == BinaryOp::greater) return x > y;
    else if constexpr (OP == BinaryOp::greater_equal) return x >= y;
    else if constexpr (OP == BinaryOp::logical_and) return bool(x) && bool(y);
    else if constexpr (OP == BinaryOp::logical_or) return bool(x) || bool(y);
}

template <class Fn>
decltype(auto) dispatch_binary(BinaryOp op, Fn&& fn) {
    switch (op) {
#define CASE(name) case BinaryOp::name: return fn(std::integral_constant<BinaryOp, BinaryOp::name>{});
        CASE(add) CASE(subtract) CASE(multiply) CASE(divide) CASE(maximum) CASE(minimum) CASE(power)
        CASE(floor_divide) CASE(remainder) CASE(arctan2) CASE(equal) CASE(not_equal) CASE(less)
        CASE(less_equal) CASE(greater) CASE(greater_equal) CASE(logical_and) CASE(logical_or)
#undef CASE
    }
    __builtin_unreachable();
}

struct BinaryPlan {
    Dtype result;  // what the caller gets
    Dtype work;    // what the kernel computes in
    Dtype out;     // what the kernel writes
};

BinaryPlan plan_binary(Dtype a, Dtype b, BinaryOp op) {
    Dtype r = promote_types(a, b);
    if (is_logical(op)) return {Dtype::boolean, Dtype::boolean, Dtype::boolean};
    if ((op == BinaryOp::divide || op == BinaryOp::arctan2) && is_integral(r)) r = Dtype::f32;
    Dtype work = is_half(r) ? Dtype::f32 : r;
    if (is_comparison(op)) return {Dtype::boolean, work, Dtype::boolean};
    return {r, work, work};
}

}  // namespace

namespace {

template <BinaryOp OP, class T>
using BinaryOut = std::conditional_t<is_comparison(OP) || is_logical(OP), bool, T>;

template <BinaryOp OP, class T>
void binary_kernel(void* out, void const* xv, int64_t sx, void const* yv, int64_t sy, int64_t n) {
    using O = BinaryOut<OP, T>;
    O* o = static_cast<O*>(out);
    T const* x = static_cast<T const*>(xv);
    T const* y = static_cast<T const*>(yv);
    // The three layouts get their own loops so they vectorise.
    if (sx == 1 && sy == 1) {
        for (int64_t i = 0; i < n; ++i) o[i] = convert_value<O>(apply_binary<OP, T>(x[i], y[i]));
    } else if (sx == 1) {
        T yv1 = *y;
        for (int64_t i = 0; i < n; ++i) o[i] = convert_value<O>(apply_binary<OP, T>(x[i], yv1));
    } else if (sy == 1) {
        T xv1 = *x;
        for (int64_t i = 0; i < n; ++i) o[i] = convert_value<O>(apply_binary<OP, T>(xv1, y[i]));
    } else {
        O r = convert_value<O>(apply_binary<OP, T>(*x, *y));
        for (int64_t i = 0; i < n; ++i) o[i] = r;
    }
}

kernels::BinaryKernel pick_binary(BinaryOp op, Dtype work) {
    return dispatch_compute_dtype(work, [&]<class T>() -> kernels::BinaryKernel {
        return dispatch_binary(op, [&](auto opc) -> kernels::BinaryKernel {
            constexpr BinaryOp OP = decltype(opc)::value;
            // Logical ops always compute in bool.
            if constexpr (is_logical(OP) && !std::is_same_v<T, bool>) return nullptr;
            else return &binary_kernel<OP, T>;
        });
    });
}

}  // namespace

Tensor binary(Tensor const& a, Tensor const& b, BinaryOp op) {
    BinaryPlan plan = plan_binary(a.dtype(), b.dtype(), op);
    Shape shape = broadcast_shapes(a.shape(), b.shape());
    Tensor aw = kernels::loads_directly(a.dtype(), plan.work) ? a : astype(a, plan.work);
    Tensor bw = kernels::loads_directly(b.dtype(), plan.work) ? b : astype(b, plan.work);
    // Half results are narrowed as they are stored.
    Dtype stored = plan.out == plan.work && kernels::loads_directly(plan.result, plan.work) ? plan.result : plan.out;
    Tensor out = empty(shape, stored);
    kernels::BinaryKernel kernel = pick_binary(op, plan.work);
    TENSOR_CHECK(kernel != nullptr, "binary op {} on {}", int(op), dtype_name(plan.work));
    kernels::run_binary(out, plan.out, aw, bw, plan.work, kernel);
    return astype(out, plan.result);
}

namespace {
// Offset (elements) of flat index i of `shape` in a tensor broadcast to it.
int64_t broadcast_offset(Tensor const& t, Shape const& shape, int64_t i) {
    int64_t off = t.offset();
    int skip = int(shape.size()) - t.ndim();
    for (int ax = int(shape.size()) - 1; ax >= 0; --ax) {
        int64_t idx = i % shape[ax];
        i /= shape[ax];
        if (ax >= skip && t.shape()[ax - skip] != 1) off += idx * t.strides()[ax - skip];
    }
    return off;
}
}  // namespace

Tensor binary_reference(Tensor const& a, Tensor const& b, BinaryOp op) {
    BinaryPlan plan = plan_binary(a.dtype(), b.dtype(), op);
    Shape shape = broadcast_shapes(a.shape(), b.shape());
    Tensor out = empty(shape, plan.out);
    int64_t n = shape_size(shape);
    Tensor aw = astype(a, plan.work), bw = astype(b, plan.work);
    dispatch_compute_dtype(plan.work, [&]<class T>() {
        dispatch_binary(op, [&](auto opc) {
            constexpr BinaryOp OP = decltype(opc)::value;
            using O = BinaryOut<OP, T>;
            if constexpr (is_logical(OP) && !std::is_same_v<T, bool>) {
                VERIFY_NOT_REACHED();
            } else {
                T const* ab = static_cast<T const*>(aw.storage()->data());
                T const* bb = static_cast<T const*>(bw.storage()->data());
                O* o = out.data<O>();
                for (int64_t i = 0; i < n; ++i) {
                    T x = ab[broadcast_offset(aw, shape, i)];
                    T y = bb[broadcast_offset(bw, shape, i)];
                    o[i] = convert_value<O>(apply_binary<OP, T>(x, y));
                }
            }
        });
    });
    return astype(out, plan.result);
}

Tensor add(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::add); }
Tensor subtract(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::subtract); }
Tensor multiply(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::multiply); }
Tensor divide(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::divide); }
Tensor maximum(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::maximum); }
Tensor minimum(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::minimum); }
Tensor power(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::power); }
Tensor floor_divide(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::floor_divide); }
Tensor remainder(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::remainder); }
Tensor arctan2(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::arctan2); }
Tensor equal(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::equal); }
Tensor not_equal(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::not_equal); }
Tensor less(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::less); }
Tensor less_equal(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::less_equal); }
Tensor greater(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::greater); }
Tensor greater_equal(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::greater_equal); }
Tensor logical_and(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::logical_and); }
Tensor logical_or(Tensor const& a, Tensor const& b) { return binary(a, b, BinaryOp::logical_or); }

Tensor scalar_like(Tensor const& like, double v) {
    Dtype d = like.dtype();
    if (is_integral(d) && (v != std::floor(v) || std::isinf(v) || std::isnan(v))) d = Dtype::f32;
    if (d == Dtype::boolean && v != 0 && v != 1) d = Dtype::f32;
    return scalar(v, d);
}

Tensor operator+(Tensor const& a, Tensor const& b) { return add(a, b); }
Tensor operator-(Tensor const& a, Tensor const& b) { return subtract(a, b); }
Tensor operator*(Tensor const& a, Tensor const& b) { return multiply(a, b); }
Tensor operator/(Tensor const& a, Tensor const& b) { return divide(a, b); }
Tensor operator+(Tensor const& a, double b) { return add(a, scalar_like(a, b)); }
Tensor operator-(Tensor const& a, double b) { return subtract(a, scalar_like(a, b)); }
Tensor operator*(Tensor const& a, double b) { return multiply(a, scalar_like(a, b)); }
Tensor operator/(Tensor const& a, double b) { return divide(a, scalar_like(a, b)); }
Tensor operator+(double a, Tensor const& b) { return add(scalar_like(b, a), b); }
Tensor operator-(double a, Tensor const& b) { return subtract(scalar_like(b, a), b); }
Tensor operator*(double a, Tensor const& b) { return multiply(scalar_like(b, a), b); }
Tensor operator/(double a, Tensor const& b) { return divide(scalar_like(b, a), b); }
Tensor operator-(Tensor const& a) { return negative(a); }

}  // namespace platform::tensor
