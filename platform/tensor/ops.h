#pragma once

// Eager tensor operations with NumPy broadcasting. Binary ops promote dtypes (promote_types);
// f16 and bf16 compute in f32 and round on store; float-only math on integer input computes in
// f32. Scalars given as double take the tensor's dtype (as a Python scalar would).

#include <optional>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/array.h"

namespace platform::tensor {

// ---- elementwise binary ----------------------------------------------------------------------

enum class BinaryOp : uint8_t {
    add, subtract, multiply, divide, maximum, minimum, power, floor_divide, remainder, arctan2,
    equal, not_equal, less, less_equal, greater, greater_equal, logical_and, logical_or,
};
// The generic entry the named functions below call.
Tensor binary(Tensor const& a, Tensor const& b, BinaryOp op);
// The scalar reference twin of `binary`: one element at a time through full index arithmetic.
Tensor binary_reference(Tensor const& a, Tensor const& b, BinaryOp op);

Tensor add(Tensor const& a, Tensor const& b);
Tensor subtract(Tensor const& a, Tensor const& b);
Tensor multiply(Tensor const& a, Tensor const& b);
// True division: integer inputs give f32.
Tensor divide(Tensor const& a, Tensor const& b);
Tensor maximum(Tensor const& a, Tensor const& b);
Tensor minimum(Tensor const& a, Tensor const& b);
Tensor power(Tensor const& a, Tensor const& b);
Tensor floor_divide(Tensor const& a, Tensor const& b);
Tensor remainder(Tensor const& a, Tensor const& b);  // sign of the divisor, as NumPy
Tensor arctan2(Tensor const& a, Tensor const& b);
Tensor equal(Tensor const& a, Tensor const& b);  // bool results from here on
Tensor not_equal(Tensor const& a, Tensor const& b);
Tensor less(Tensor const& a, Tensor const& b);
Tensor less_equal(Tensor const& a, Tensor const& b);
Tensor greater(Tensor const& a, Tensor const& b);
Tensor greater_equal(Tensor const& a, Tensor const& b);
Tensor logical_and(Tensor const& a, Tensor const& b);
Tensor logical_or(Tensor const& a, Tensor const& b);

// A 0-d tensor of `like`'s dtype (f32 when like is integral and v is not integral).
Tensor scalar_like(Tensor const& like, double v);

Tensor operator+(Tensor const& a, Tensor const& b);
Tensor operator-(Tensor const& a, Tensor const& b);
Tensor operator*(Tensor const& a, Tensor const& b);
Tensor operator/(Tensor const& a, Tensor const& b);
Tensor operator+(Tensor const& a, double b);
Tensor operator-(Tensor const& a, double b);
Tensor operator*(Tensor const& a, double b);
Tensor operator/(Tensor const& a, double b);
Tensor operator+(double a, Tensor const& b);
Tensor operator-(double a, Tensor const& b);
Tensor operator*(double a, Tensor const& b);
Tensor operator/(double a, Tensor const& b);
Tensor operator-(Tensor const& a);

// ---- elementwise unary -----------------------------------------------------------------------

enum class UnaryOp : uint8_t {
    negative, abs, square, sign, sqrt, rsqrt, reciprocal, exp, expm1, log, log1p, log2, log10,
    sin, cos, tan, arcsin, arccos, arctan, sinh, cosh, tanh, sigmoid, erf, erfinv, floor, ceil, round,
    relu, relu6, relu_squared, silu, gelu, gelu_tanh, mish, softplus, elu, logical_not, isnan, isinf,
};
Tensor unary(Tensor const& x, UnaryOp op);
Tensor unary_reference(Tensor const& x, UnaryOp op);

Tensor negative(Tensor const& x);
Tensor abs(Tensor const& x);
Tensor square(Tensor const& x);
Tensor sign(Tensor const& x);
Tensor sqrt(Tensor const& x);
Tensor rsqrt(Tensor const& x);
Tensor reciprocal(Tensor const& x);
Tensor exp(Tensor const& x);
Tensor expm1(Tensor const& x);
Tensor log(Tensor const& x);
Tensor log1p(Tensor const& x);
Tensor log2(Tensor const& x);
Tensor log10(Tensor const& x);
Tensor sin(Tensor const& x);
Tensor cos(Tensor const& x);
Tensor tan(Tensor const& x);
Tensor arcsin(Tensor const& x);
Tensor arccos(Tensor const& x);
Tensor arctan(Tensor const& x);
Tensor sinh(Tensor const& x);
Tensor cosh(Tensor const& x);
Tensor tanh(Tensor const& x);
Tensor sigmoid(Tensor const& x);
Tensor erf(Tensor const& x);
Tensor erfinv(Tensor const& x);
Tensor floor(Tensor const& x);
Tensor ceil(Tensor const& x);
Tensor round(Tensor const& x);  // half to even, as NumPy
Tensor logical_not(Tensor const& x);
Tensor isnan(Tensor const& x);
Tensor isinf(Tensor const& x);
// x ** p for a scalar exponent (integer p uses repeated multiplication).
Tensor power(Tensor const& x, double p);
// Elementwise clamp; either bound may be absent.
Tensor clip(Tensor const& x, std::optional<double> lo, std::optional<double> hi);
// cond ? a : b with broadcasting over all three.
Tensor where(Tensor const& cond, Tensor const& a, Tensor const& b);
Tensor where(Tensor const& cond, Tensor const& a, double b);
Tensor where(Tensor const& cond, double a, Tensor const& b);
// Replaces NaN with nan_value and +-inf with the given values (the dtype's extremes when absent).
Tensor nan_to_num(Tensor const& x, double nan_value = 0, std::optional<double> posinf = {},
                  std::optional<double> neginf = {});
// |z|^2 of a complex tensor, in f32.
Tensor abs_squared(Tensor const& z);
// Real and imaginary parts of a complex tensor, and a complex tensor built from them.
Tensor real(Tensor const& z);
Tensor imag(Tensor const& z);
Tensor complex_from(Tensor const& re, Tensor const& im);

// ---- reductions ------------------------------------------------------------------------------

// Empty `axes` reduces over every axis.
Tensor sum(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false);
Tensor sum(Tensor const& x, int axis, bool keepdims = false);
Tensor prod(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false);
Tensor mean(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false);
Tensor mean(Tensor const& x, int axis, bool keepdims = false);
// Variance with ddof (0: population, the biased form the layers use).
Tensor var(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false, int ddof = 0);
Tensor var(Tensor const& x, int axis, bool keepdims = false, int ddof = 0);
Tensor std_dev(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false, int ddof = 0);
Tensor max(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false);
Tensor max(Tensor const& x, int axis, bool keepdims = false);
Tensor min(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false);
Tensor min(Tensor const& x, int axis, bool keepdims = false);
Tensor any(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false);
Tensor all(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false);
// Index (i32) of the first maximum / minimum along one axis.
Tensor argmax(Tensor const& x, int axis = -1, bool keepdims = false);
Tensor argmin(Tensor const& x, int axis = -1, bool keepdims = false);
// log(sum(exp(x))) computed stably, in f32 for half inputs.
Tensor logsumexp(Tensor const& x, std::vector<int> const& axes, bool keepdims = false);
Tensor logsumexp(Tensor const& x, int axis, bool keepdims = false);
// softmax along one axis. `precise` accumulates half inputs in f32 (otherwise the rounding is that
// of the input type after every step, as a half-precision kernel would).
Tensor softmax(Tensor const& x, int axis = -1, bool precise = true);
Tensor log_softmax(Tensor const& x, int axis = -1);
// Inclusive (or exclusive) running sum along an axis, optionally reversed.
Tensor cumsum(Tensor const& x, int axis, bool reverse = false, bool inclusive = true);
Tensor cumprod(Tensor const& x, int axis);
Tensor cummax(Tensor const& x, int axis);
// sqrt(sum(x^2)) over the axes.
Tensor l2_norm(Tensor const& x, std::vector<int> const& axes = {}, bool keepdims = false);

// ---- linear algebra --------------------------------------------------------------------------

// Batched matrix product with NumPy semantics: 1-d operands gain and lose an axis, batch axes
// broadcast. f32 (half inputs are widened and the result rounded back). Transposed views are
// passed to BLAS without a copy.
Tensor matmul(Tensor const& a, Tensor const& b);
// The scalar reference twin (triple loop, f64 accumulation).
Tensor matmul_reference(Tensor const& a, Tensor const& b);
// c + a @ b (c broadcast to the product's shape), as a fused BLAS call when c fits.
Tensor addmm(Tensor const& c, Tensor const& a, Tensor const& b);
// Outer product of two 1-d tensors.
Tensor outer(Tensor const& a, Tensor const& b);
// Lower/upper triangle of the last two axes (others zero), diagonal offset k.
Tensor tril(Tensor const& x, int k = 0);
Tensor triu(Tensor const& x, int k = 0);

// ---- shape and indexing ----------------------------------------------------------------------

Tensor concatenate(std::vector<Tensor> const& xs, int axis = 0);
Tensor stack(std::vector<Tensor> const& xs, int axis = 0);
// Splits into `parts` equal pieces, or at the given indices.
std::vector<Tensor> split(Tensor const& x, int parts, int axis);
std::vector<Tensor> split_at(Tensor const& x, std::vector<int64_t> const& indices, int axis);
// Constant padding, (before, after) per axis (missing trailing axes are not padded).
Tensor pad(Tensor const& x, std::vector<std::pair<int64_t, int64_t>> const& widths, double value = 0);
// Pads one axis with a constant.
Tensor pad_axis(Tensor const& x, int axis, int64_t before, int64_t after, double value = 0);
// Reflect padding (edge not repeated) on one axis, as numpy's "reflect".
Tensor pad_reflect(Tensor const& x, int axis, int64_t before, int64_t after);
// Each element repeated `repeats` times along axis (np.repeat).
Tensor repeat(Tensor const& x, int64_t repeats, int axis);
// Whole-tensor tiling (np.tile).
Tensor tile(Tensor const& x, Shape const& reps);
// Rows of x selected by integer indices along axis: result shape is x.shape[:axis] +
// indices.shape + x.shape[axis+1:]. Negative indices count from the end; out of range aborts
// (use try_take for indices from outside).
Tensor take(Tensor const& x, Tensor const& indices, int axis);
// Flat take over the whole tensor.
Tensor take(Tensor const& x, Tensor const& indices);
// take with an error instead of an abort for an index outside [-n, n).
Result<Tensor> try_take(Tensor const& x, Tensor const& indices, int axis);
// out[..., i, ...] = x[..., indices[..., i, ...], ...] along axis (indices broadcast to x).
Tensor take_along_axis(Tensor const& x, Tensor const& indices, int axis);
// A copy of x with values written at the indices along axis.
Tensor put_along_axis(Tensor const& x, Tensor const& indices, Tensor const& values, int axis);
// A copy of x with values added at the indices along axis (repeated indices accumulate).
Tensor scatter_add_axis(Tensor const& x, Tensor const& indices, Tensor const& values, int axis);
// Flat scatter-add: out = x; out.flat[indices[i]] += values[i].
Tensor scatter_add(Tensor const& x, Tensor const& indices, Tensor const& values);
// In place: dst[starts[i]:starts[i]+update.shape[i], ...] = update (KV-cache writes).
void slice_update_(Tensor const& dst, Tensor const& update, Shape const& starts);
// A copy of dst with the slice replaced.
Tensor slice_update(Tensor const& dst, Tensor const& update, Shape const& starts);

// ---- sorting ---------------------------------------------------------------------------------

// Ascending along an axis (stable).
Tensor sort(Tensor const& x, int axis = -1);
Tensor argsort(Tensor const& x, int axis = -1);
// Indices (i32) such that the kth element is in its sorted place, smaller ones before it.
Tensor argpartition(Tensor const& x, int kth, int axis = -1);
Tensor partition(Tensor const& x, int kth, int axis = -1);
// Top k values along the last axis (descending) and their indices.
std::pair<Tensor, Tensor> topk(Tensor const& x, int k, int axis = -1);

// ---- comparison helpers for tests ------------------------------------------------------------

// True when every element matches within |a - b| <= atol + rtol * |b| (NaNs equal when equal_nan).
bool allclose(Tensor const& a, Tensor const& b, double rtol = 1e-5, double atol = 1e-8, bool equal_nan = false);
// Largest |a - b| over the broadcast shapes, in f64.
double max_abs_diff(Tensor const& a, Tensor const& b);

}  // namespace platform::tensor
