#pragma once

#include <utility>
#include <vector>

#include "morvel/whisper/residual_attention.h"

namespace morvel::whisper {

// The text decoder: token embedding (also the logit table), positional table, blocks with
// cross-attention, final layer norm and the causal mask.
// Thread: used by one transcription at a time; the incremental operations change its caches.
struct TextDecoder {
    Tensor token_embedding;       // [V, D]
    Tensor positional_embedding;  // [Ct, D]
    nn_ext::LayerNorm ln;
    Tensor mask;  // [Ct, Ct]: -10000 above the diagonal, 0 elsewhere
    std::vector<ResidualAttentionBlock> blocks;

    static TextDecoder new_(uint64_t n_vocab, uint64_t n_ctx, uint64_t d_model, uint64_t n_head, uint64_t n_layer,
                            Dtype dtype);

    // Logits [b, t, V] in the engine's type for ids [b, t] (positions from 0) over features
    // [b, s, D]. Plain causal self-attention: the self caches are never read.
    Tensor forward(Tensor const& tokens, Tensor const& audio_features) const;

    // Projects every block's cross-attention keys and values from the window's features.
    void prepare_cross_kv(Tensor const& audio_features);
    // Fresh zero self caches [1, H, capacity, d_h] in every block, fill count 0.
    void enable_self_cache(uint64_t capacity);
    // Logits [V] for the token after `token`, which stands at position `offset`.
    Tensor decode_step_with_caches(uint32_t token, uint64_t offset);

    // Logits [B, T, V] and each block's cross-attention weights [B, H, T, F] (engine's type).
    std::pair<Tensor, std::vector<Tensor>> forward_with_attention(Tensor const& tokens,
                                                                  Tensor const& audio_features) const;
    // Logits and, per block, the sum of the listed heads' weights as f32 [B, 1, T, F]; heads
    // outside [0, H) and repeats are dropped, and a block with none gets an empty handle.
    std::pair<Tensor, std::vector<Tensor>> forward_with_attention_heads(
        Tensor const& tokens, Tensor const& audio_features, std::vector<std::vector<int>> const& heads) const;

private:
    Tensor embed(Tensor const& tokens) const;
    Tensor logits(Tensor const& x) const;
    std::pair<Tensor, std::vector<Tensor>> pass_with_attention(Tensor const& tokens, Tensor const& audio_features,
                                                               std::vector<std::vector<int>> const* heads) const;
};

}  // namespace morvel::whisper
