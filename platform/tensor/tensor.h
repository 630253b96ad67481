#pragma once

// platform/tensor: the CPU tensor library every model runs on (it stands in for MLX and for the
// GPU tensor library, with one API).
//
//   #include "platform/tensor/tensor.h"
//   namespace pt = platform::tensor;
//   pt::Tensor x = pt::from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3});    // copies host values
//   pt::Tensor w = pt::ones({4, 3});                                      // f32 by default
//   pt::Tensor y = pt::matmul(x, pt::transpose(w)) + 1.0;                 // [2, 4], broadcasting
//   pt::Tensor h = pt::astype(y, pt::Dtype::f16);                         // storage type
//   float first = pt::slice(y, 1, 0, 1).item<float>();                    // (needs size 1)
//   std::vector<float> host = y.to_vector<float>();                       // row-major copy
//
// - A Tensor is a handle: shape, strides (elements), offset and dtype over shared storage.
//   transpose, slice, broadcast_to, expand_dims, flip and reshape (when the layout allows) are
//   views; `contiguous` and `copy` make row-major copies. Ops never modify their inputs except the
//   ones ending in `_` and `copy_into`.
// - Evaluation is eager and there is one CPU device. f16/bf16 are storage: kernels widen to f32.
// - Kernels run on the process-wide row pool (platform/runtime/row_pool.h); OpenBLAS runs
//   single-threaded inside it. Set the pool size once at start-up with set_row_pool_threads.
// - Argument errors (shapes that do not broadcast, bad axes) are bugs and abort with a message;
//   anything read from outside (weight files, ids) goes through Result-returning entries
//   (safetensors, Module::update, try_take).
// - More: nn.h (layers as functions, attention, rope, convolutions), module.h (Module, layers,
//   verified update), quantized.h, random.h, safetensors.h, npz.h, fft.h, device.h.

#include "platform/tensor/array.h"
#include "platform/tensor/device.h"
#include "platform/tensor/dtype.h"
#include "platform/tensor/fft.h"
#include "platform/tensor/ops.h"
