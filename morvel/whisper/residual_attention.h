#pragma once

#include <optional>

#include "morvel/whisper/mlp.h"
#include "morvel/whisper/multihead_attention.h"

namespace morvel::whisper {

// The pre-normalised transformer block; decoder blocks also have a cross-attention.
struct ResidualAttentionBlock {
    MultiHeadAttention attn;
    nn_ext::LayerNorm attn_ln;
    Mlp mlp;
    nn_ext::LayerNorm mlp_ln;
    std::optional<MultiHeadAttention> cross_attn;
    std::optional<nn_ext::LayerNorm> cross_attn_ln;

    static ResidualAttentionBlock new_(int64_t d_model, uint64_t n_head, bool cross_attention, Dtype dtype);

    // The new residual stream. The mask reaches only the self-attention, which reads its cache
    // slots as MultiHeadAttention::forward does.
    Tensor forward(Tensor const& x, std::optional<Tensor> const& xa, std::optional<Tensor> const& mask) const;
    // The same with a self-attention that never reads its cache slots (the decoder's full passes).
    Tensor forward_uncached(Tensor const& x, std::optional<Tensor> const& xa, std::optional<Tensor> const& mask) const;

    // The cross-attention sub-layer's contribution: prepared keys and values when both slots are
    // present, else projected from xa (or from h itself without xa).
    Tensor cross_attention(Tensor const& h, std::optional<Tensor> const& xa) const;

private:
    Tensor run(Tensor const& x, std::optional<Tensor> const& xa, std::optional<Tensor> const& mask, bool read_cache) const;
};

}  // namespace morvel::whisper
