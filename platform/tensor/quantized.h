#pragma once

#include <optional>
#include <string_view>

#include "platform/base/result.h"
#include "platform/tensor/array.h"

namespace platform::tensor {

// Quantised weight layouts. Affine: `bits` in {2, 4, 8}, values packed into u32 along the last
// axis (element j of a word at bits j * bits, low first), one scale and bias per group of
// `group_size` elements, w = scale * q + bias. mxfp4: e2m1 values packed 8 per u32 the same way,
// group size 32, u8 e8m0 scales (2^(s - 127)), no biases.
enum class QuantMode { affine, mxfp4 };

struct QuantizedWeight {
    Tensor weight;  // u32 [..., n * bits / 32]
    Tensor scales;  // [..., n / group_size]: f32/f16/bf16 (affine) or u8 (mxfp4)
    Tensor biases;  // like scales (affine only; null for mxfp4)
    int group_size = 64;
    int bits = 4;
    QuantMode mode = QuantMode::affine;
};

// "affine" or "mxfp4" -> mode; anything else is an error naming the text.
Result<QuantMode> parse_quant_mode(std::string_view text);

// Checks that the packed layout fits together (shapes, dtypes, bits, group size): for weights
// read from files before they reach the kernels.
Result<void> validate_quantized(QuantizedWeight const& q, std::string_view name);

// Quantises w [..., n] along its last axis (n a multiple of group_size). Used for fixtures.
QuantizedWeight quantize(Tensor const& w, int group_size = 64, int bits = 4, QuantMode mode = QuantMode::affine);

// The f32 (or scales' dtype) weights of a quantised tensor.
Tensor dequantize(QuantizedWeight const& q, Dtype dtype = Dtype::f32);

// x @ W^T (transpose) or x @ W for the dequantised W [out, in] (or [in, out]), computed by
// dequantising tiles of rows into a per-thread buffer and multiplying them with BLAS, so the full
// f32 weight never exists.
Tensor quantized_matmul(Tensor const& x, QuantizedWeight const& q, bool transpose = true);

}  // namespace platform::tensor
