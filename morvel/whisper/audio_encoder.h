#pragma once

#include <vector>

#include "morvel/whisper/residual_attention.h"

namespace morvel::whisper {

// The audio encoder: two convolutions with GELU, the positional table, the blocks (no
// cross-attention) and a final layer norm. It runs channels-last: [b, frames, channels].
struct AudioEncoder {
    Tensor conv1_weight;  // [D, 3, M]: the stored [D, M, 3] kernel laid out once for conv1d
    Tensor conv1_bias;    // [D]
    Tensor conv2_weight;  // [D, 3, D]
    Tensor conv2_bias;    // [D]
    Tensor positional_embedding;  // [Ca, D]
    nn_ext::LayerNorm ln_post;
    std::vector<ResidualAttentionBlock> blocks;

    static AudioEncoder new_(uint64_t n_mels, uint64_t n_ctx, uint64_t d_model, uint64_t n_head, uint64_t n_layer,
                             Dtype dtype);
    // Log-mel [b, M, T] (any float type) -> features [b, ceil(T / 2), D] in the engine's type;
    // ceil(T / 2) must equal the positional table's rows.
    Tensor forward(Tensor const& mel) const;
};

// The sinusoidal table [length, channels] in f32: sines in the first half of the columns,
// cosines in the second, timescales exp(-i * ln(10000) / (channels / 2 - 1)).
Tensor sinusoids(int64_t length, int64_t channels);

}  // namespace morvel::whisper
