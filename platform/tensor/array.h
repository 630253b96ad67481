#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/tensor/allocator.h"
#include "platform/tensor/check.h"
#include "platform/tensor/dtype.h"

namespace platform::tensor {

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;  // in elements, may be 0 (broadcast) or negative (flip)

// An n-dimensional view: shared storage plus shape, strides (elements), offset and dtype.
// Copying a Tensor copies the handle, not the elements; views share storage. Ops never write
// into their inputs; the in-place writers (`slice_update_`, `copy_into`) say so in their names.
//
// Thread: a Tensor handle is a value; distinct handles to one storage may be read from any
// thread. Writing elements other threads read is the caller's race.
class Tensor {
public:
    // A null handle (no storage); valid() is false. Useful for optional members.
    Tensor() = default;
    Tensor(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype);

    bool valid() const { return m_storage != nullptr; }
    Shape const& shape() const { return m_shape; }
    // Length of one axis; negative axes count from the end.
    int64_t shape(int axis) const;
    Strides const& strides() const { return m_strides; }
    int64_t offset() const { return m_offset; }
    Dtype dtype() const { return m_dtype; }
    int ndim() const { return int(m_shape.size()); }
    int64_t size() const;  // number of elements
    size_t itemsize() const { return dtype_size(m_dtype); }
    size_t nbytes() const { return size_t(size()) * itemsize(); }
    // Row-major with no gaps (any stride is fine on axes of length 1).
    bool is_contiguous() const;
    std::shared_ptr<Storage> const& storage() const { return m_storage; }

    // Pointer to the first element (storage + offset); the dtype must match T.
    template <class T>
    T* data() const {
        TENSOR_CHECK(dtype_of<std::remove_const_t<T>>() == m_dtype, "data<{}>() on a {} tensor",
                     dtype_name(dtype_of<std::remove_const_t<T>>()), dtype_name(m_dtype));
        return static_cast<T*>(m_storage->data()) + m_offset;
    }
    void* raw_data() const { return static_cast<char*>(m_storage->data()) + m_offset * itemsize(); }

    // The single element of a size-1 tensor, converted to T (float, double, int64_t, ...).
    template <class T>
    T item() const;
    // All elements in row-major order, converted to T.
    template <class T>
    std::vector<T> to_vector() const;

    // "Tensor(float32, [2, 3])" for debug lines.
    std::string description() const;

private:
    std::shared_ptr<Storage> m_storage;
    Shape m_shape;
    Strides m_strides;
    int64_t m_offset = 0;
    Dtype m_dtype = Dtype::f32;
};

// Row-major strides of a shape.
Strides contiguous_strides(Shape const& shape);
// Product of the lengths.
int64_t shape_size(Shape const& shape);
// Axis in [0, ndim) from a possibly negative one; aborts when out of range.
int normalize_axis(int axis, int ndim);
// "[2, 3, 4]".
std::string shape_string(Shape const& shape);

// ---- creation --------------------------------------------------------------------------------

// Uninitialised contiguous tensor (the allocator reuses freed buffers).
Tensor empty(Shape const& shape, Dtype dtype = Dtype::f32);
Tensor zeros(Shape const& shape, Dtype dtype = Dtype::f32);
Tensor ones(Shape const& shape, Dtype dtype = Dtype::f32);
// Every element `value` converted to dtype.
Tensor full(Shape const& shape, double value, Dtype dtype = Dtype::f32);
// A 0-d tensor.
Tensor scalar(double value, Dtype dtype = Dtype::f32);
// [start, stop) by step; i32 by default as in the model code.
Tensor arange(double start, double stop, double step = 1, Dtype dtype = Dtype::i32);
Tensor arange(int64_t stop, Dtype dtype = Dtype::i32);
// `num` values from start to stop, both included.
Tensor linspace(double start, double stop, int64_t num, Dtype dtype = Dtype::f32);
// The lower-triangle of ones [n, m] shifted by k (1 where j <= i + k).
Tensor tri(int64_t n, int64_t m, int k = 0, Dtype dtype = Dtype::f32);
// Copies `values` (size must equal the shape's product) into a new tensor of dtype_of<T>.
template <class T>
Tensor from_vector(std::span<T const> values, Shape const& shape);
Tensor from_bool_vector(std::vector<bool> const& values, Shape const& shape);
template <class T>
Tensor from_vector(std::vector<T> const& values, Shape const& shape) {
    if constexpr (std::is_same_v<T, bool>) return from_bool_vector(values, shape);
    else return from_vector(std::span<T const>(values), shape);
}
// 1-d convenience.
template <class T>
Tensor from_vector(std::vector<T> const& values) {
    return from_vector(values, Shape{int64_t(values.size())});
}
// Copies raw little-endian bytes of `dtype` elements.
Tensor from_bytes(void const* bytes, Shape const& shape, Dtype dtype);

// ---- views (no copy) -------------------------------------------------------------------------

// Any permutation of the axes.
Tensor transpose(Tensor const& x, std::vector<int> const& axes);
// Reverses the axes.
Tensor transpose(Tensor const& x);
Tensor swapaxes(Tensor const& x, int a, int b);
Tensor moveaxis(Tensor const& x, int from, int to);
// One -1 is inferred. A view when the layout allows, otherwise a contiguous copy.
Tensor reshape(Tensor const& x, Shape shape);
Tensor flatten(Tensor const& x, int start_axis = 0, int end_axis = -1);
Tensor expand_dims(Tensor const& x, int axis);
Tensor squeeze(Tensor const& x, int axis);
Tensor squeeze(Tensor const& x);  // every axis of length 1
// NumPy broadcasting to `shape` (0 strides).
Tensor broadcast_to(Tensor const& x, Shape const& shape);
// The broadcast shape of two shapes; aborts when they are incompatible.
Shape broadcast_shapes(Shape const& a, Shape const& b);
// [start, stop) by step on one axis; negative start/stop count from the end and are clamped as in
// Python; step may be negative.
Tensor slice(Tensor const& x, int axis, int64_t start, int64_t stop, int64_t step = 1);
// Per-axis ranges for the leading axes (shorter lists leave the rest whole).
Tensor slice(Tensor const& x, Shape const& starts, Shape const& stops, Shape const& steps = {});
// Reverses one axis (negative stride).
Tensor flip(Tensor const& x, int axis);
// A free view over the same storage (framing); every reached element must lie in the storage.
Tensor as_strided(Tensor const& x, Shape const& shape, Strides const& strides, int64_t offset = 0);
// Reinterprets the bytes as another dtype of the same size (u32 <-> f32 for packed weights).
Tensor view_as(Tensor const& x, Dtype dtype);

// ---- copies ----------------------------------------------------------------------------------

// The same elements in row-major order; returns x itself when already contiguous.
Tensor contiguous(Tensor const& x);
// Always a new buffer.
Tensor copy(Tensor const& x);
// Elements converted to dtype (f16 overflows to inf, bf16 rounds to nearest even); x itself when
// the dtype already matches.
Tensor astype(Tensor const& x, Dtype dtype);
// Writes src (broadcast to dst's shape, converted to dst's dtype) into dst's elements in place.
void copy_into(Tensor const& dst, Tensor const& src);

}  // namespace platform::tensor
