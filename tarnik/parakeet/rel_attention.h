#pragma once

#include <cstdint>

#include "platform/tensor/tensor.h"

// Self-attention with relative positions as the FastConformer encoder uses it: content scores
// from the queries plus a learnt bias u, position scores from the queries plus a bias v against
// projected sinusoids of every offset from T - 1 down to -(T - 1).
namespace tarnik::parakeet {

namespace pt = platform::tensor;

// Sinusoids [2T - 1, d] for the offsets T - 1, T - 2, ..., -(T - 1): sines in the even features,
// cosines in the odd ones, frequencies 10000^(-2i/d).
pt::Tensor relativePositions(int64_t steps, int64_t dModel);

// q, k, v [T, d] and pos [2T - 1, d] (already projected), biases [heads, d / heads] -> [T, d].
// Scores (q + u) k^T + shift((q + v) pos^T), scaled by 1/sqrt(d / heads); the shift reads the
// position score of offset i - j for query i and key j. Query rows go in blocks so that long
// inputs never hold a whole [heads, T, 2T] score matrix.
pt::Tensor relPositionAttention(pt::Tensor const& q, pt::Tensor const& k, pt::Tensor const& v, pt::Tensor const& pos,
                                pt::Tensor const& biasU, pt::Tensor const& biasV, int64_t heads);

}  // namespace tarnik::parakeet
