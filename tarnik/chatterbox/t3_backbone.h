#pragma once

// The T3 Llama backbone: pre-normalised blocks with grouped-query attention, rotary positions with
// the Llama-3 period rule and a SwiGLU feed-forward layer, then a final RMS norm. It consumes
// embedding vectors only. Generation keeps one key/value cache per block (per-run state, owned by
// the caller); the weights are read-only after loading.
//
// Thread: a loaded backbone may run on several threads at once, each with its own caches.

#include <memory>
#include <vector>

#include "platform/tensor/module.h"
#include "tarnik/chatterbox/config.h"

namespace tarnik::chatterbox {

using platform::tensor::Module;
using platform::tensor::Tensor;

// silu(a) * b in one pass over the elements (a and b of one shape) -> f32.
Tensor compiledT3Swiglu(Tensor const& a, Tensor const& b);

// The rotary period table of the Llama-3 rule: dims / 2 single-precision periods.
std::vector<float> llama3_rope_periods(int64_t dims, ChatterboxLlama520MConfig const& cfg);

// One block's keys and values: buffers [B, H_kv, capacity, d] grown by ceil(S / 256) * 256
// positions when an update does not fit (cut to `offset` first when that is not a multiple of 256),
// written in place.
class ChatterboxT3FullKVCache {
public:
    static constexpr int64_t step = 256;
    // Stores keys and values [B, H_kv, S, d] at offset ... offset + S - 1 and returns views of all
    // stored positions.
    std::pair<Tensor, Tensor> updateAndFetch(Tensor const& keys, Tensor const& values);
    int64_t offset() const { return m_offset; }
    int64_t capacity() const { return m_keys.valid() ? m_keys.shape(2) : 0; }

private:
    int64_t m_offset = 0;
    Tensor m_keys, m_values;
};

class ChatterboxT3LlamaModel : public Module {
public:
    explicit ChatterboxT3LlamaModel(ChatterboxLlama520MConfig const& cfg);
    // Normalised hidden states [B, L, D] of input embeddings [B, L, D]; `caches` empty (causal pass
    // without caches) or one per block.
    Tensor run(Tensor const& input_embeddings, std::vector<ChatterboxT3FullKVCache>* caches = nullptr) const;
    int64_t num_hidden_layers() const { return int64_t(m_layers.size()); }

private:
    std::vector<Module*> m_layers;
};

// The `tfmr` field of T3: holds the model under "model".
class ChatterboxT3LlamaBackbone : public Module {
public:
    explicit ChatterboxT3LlamaBackbone(ChatterboxLlama520MConfig const& cfg);
    ChatterboxT3LlamaModel const& model() const { return *m_model; }

private:
    ChatterboxT3LlamaModel* m_model;
};

}  // namespace tarnik::chatterbox
