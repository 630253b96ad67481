#pragma once

#include <cstdint>
#include <optional>

#include "morvel/nn_ext/nn_ext.h"

// Multi-head attention of the Whisper blocks, with the two cache slots that the decoder's
// incremental step and its prepared cross-attention keys and values use.
namespace morvel::whisper {

using platform::tensor::Dtype;
using platform::tensor::Tensor;

// Thread: built and loaded on one thread, then used by one transcription at a time.
struct MultiHeadAttention {
    nn_ext::Linear query;  // with bias
    nn_ext::Linear key;    // without bias
    nn_ext::Linear value;  // with bias
    nn_ext::Linear out;    // with bias
    // Self-attention: [1, H, capacity, d_h]; cross-attention: [B, H, frames, d_h]. Keys are held
    // already multiplied by the attention scale, so a step multiplies only its query.
    std::optional<Tensor> k_cache;
    std::optional<Tensor> v_cache;
    uint64_t n_head = 1;
    uint64_t cache_len = 0;

    static MultiHeadAttention new_(int64_t d_model, uint64_t n_head, Dtype dtype);

    // Attention over x (or over xa when given) with an optional additive mask whose rows and
    // columns 0.. are used; reads the cache slots (self-attention rule) but changes nothing.
    Tensor forward(Tensor const& x, std::optional<Tensor> const& xa, std::optional<Tensor> const& mask) const;
    // The same without reading the slots: plain attention over x or xa.
    Tensor forward_uncached(Tensor const& x, std::optional<Tensor> const& xa, std::optional<Tensor> const& mask) const;
    // x's queries over k_cache/v_cache (both required); merged heads before the output projection.
    Tensor attend_with_cached_kv(Tensor const& x, std::optional<Tensor> const& mask) const;

    // (D / H)^-0.25 in f32 from the query side's width.
    float scale(int64_t width) const;
    // [b, n, D] -> [b, H, n, D / H] (a view).
    Tensor split_heads(Tensor const& x) const;
    // Keys projected and scaled, values projected, both split into heads (prepared cross K/V).
    std::pair<Tensor, Tensor> project_kv(Tensor const& source) const;

private:
    Tensor attend(Tensor const& x, std::optional<Tensor> const& xa, std::optional<Tensor> const& mask,
                  bool read_cache) const;
};

// Softmax(q k^T + mask) v over split heads (q and k already scaled) -> merged [b, t, D]. The
// mask's rows 0..t and columns 0..s are added.
Tensor attention_core(Tensor const& q, Tensor const& k, Tensor const& v, std::optional<Tensor> const& mask);

// [b, H, t, d_h] -> [b, t, H * d_h].
Tensor merge_heads(Tensor const& x);

}  // namespace morvel::whisper
