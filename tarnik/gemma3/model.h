#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/tensor/module.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/quantized.h"
#include "tarnik/gemma3/config.h"

// The Gemma 3 text network over platform/tensor (grouped-query attention with q/k norms, local and
// global rotary bases, four (1 + w) norms per block, tanh-GELU MLP, tied or separate output head)
// and the two per-layer key/value caches of incremental generation.
// Thread: a loaded network only reads its parameters, so it may run on any thread; a cache
// belongs to one generation and is used by one thread at a time. Nothing here is process-wide.
namespace tarnik::gemma3 {

namespace pt = platform::tensor;
using pt::AttentionMask;
using pt::Tensor;

// ---- masks -----------------------------------------------------------------------------------

// mask[j][t] = query position j >= key position t (and, with a window w, j < t + w) for N new
// positions after `offset` cached ones: a boolean [N, offset + N]. Positions are made per call.
Tensor create_causal_mask(int64_t n, int64_t offset, std::optional<int64_t> windowSize);

// ---- caches ----------------------------------------------------------------------------------

// Cached keys and values are [B, nKvHeads, positions, headDim]; keys after the rotary embedding.
class Gemma3KVCache {
public:
    virtual ~Gemma3KVCache() = default;
    // Positions stored over the cache's life.
    int64_t offset() const { return m_offset; }
    // Stores the new positions and returns the keys and values the new queries attend to.
    virtual std::pair<Tensor, Tensor> update_and_fetch(Tensor const& keys, Tensor const& values) = 0;
    // The mask of N new queries asked before their update. Where the window cuts keys off and no
    // array is asked for, the mask is the attention's causal-with-window kind, which equals the
    // explicit array without building it.
    virtual AttentionMask make_mask(int64_t n, bool returnArray, std::optional<int64_t> windowSize) const = 0;

protected:
    int64_t m_offset = 0;
};

// Global layers: every position, in buffers grown by 256 positions and written in place.
class Gemma3FullKVCache final : public Gemma3KVCache {
public:
    explicit Gemma3FullKVCache(std::optional<int64_t> capacity = {}) : m_initial_capacity(capacity) {}
    std::pair<Tensor, Tensor> update_and_fetch(Tensor const& keys, Tensor const& values) override;
    AttentionMask make_mask(int64_t n, bool returnArray, std::optional<int64_t> windowSize) const override;
    // The buffers (for tests: their length is the reserved positions).
    Tensor const& keys() const { return m_keys; }
    static constexpr int64_t step = 256;

private:
    std::optional<int64_t> m_initial_capacity;  // a hint only; growth follows the step
    Tensor m_keys, m_values;
};

// Sliding layers: at most the window's positions after single steps, written round the buffer.
class Gemma3RotatingKVCache final : public Gemma3KVCache {
public:
    explicit Gemma3RotatingKVCache(int64_t maxSize) : m_max_size(maxSize) {}
    std::pair<Tensor, Tensor> update_and_fetch(Tensor const& keys, Tensor const& values) override;
    AttentionMask make_mask(int64_t n, bool returnArray, std::optional<int64_t> windowSize) const override;
    Tensor const& keys() const { return m_keys; }
    int64_t idx() const { return m_idx; }
    int64_t max_size() const { return m_max_size; }
    static constexpr int64_t step = 256;
    static constexpr int64_t keep = 0;

private:
    std::pair<Tensor, Tensor> update_concat(Tensor const& keys, Tensor const& values);
    std::pair<Tensor, Tensor> update_in_place(Tensor const& keys, Tensor const& values);
    Tensor temporal_order(Tensor const& buffer) const;
    static Tensor trim(Tensor const& buffer, int64_t n, Tensor const& append = {});

    int64_t m_max_size;
    int64_t m_idx = 0;
    Tensor m_keys, m_values;
};

using Gemma3Cache = std::vector<std::shared_ptr<Gemma3KVCache>>;

// ---- layers ----------------------------------------------------------------------------------

// A parameter of `shape` that holds no storage until the loader supplies it (a 262144-row table is
// not allocated only to be replaced).
Tensor placeholder(pt::Shape const& shape, double value = 0.0);

// A linear layer without bias: weight [out, in].
class Gemma3Linear final : public pt::Module {
public:
    Gemma3Linear(int64_t in, int64_t out);
    Tensor forward(Tensor const& x) const override;
};

// A quantised linear layer built from a stored triple (packed weight, scales, optional biases).
class Gemma3QuantizedLinear final : public pt::Module {
public:
    explicit Gemma3QuantizedLinear(pt::QuantizedWeight weight);
    Tensor forward(Tensor const& x) const override;

private:
    pt::QuantizedWeight m_weight;
};

// What the text model looks ids up in and, when tied, projects onto.
class Gemma3EmbeddingLayer : public pt::Module {
public:
    // One row of hiddenSize per id.
    Tensor forward(Tensor const& ids) const override = 0;
    // Logits over the rows: h @ table^T.
    virtual Tensor as_linear(Tensor const& h) const = 0;
};

class Gemma3Embedding final : public Gemma3EmbeddingLayer {
public:
    Gemma3Embedding(int64_t count, int64_t dims);
    Tensor forward(Tensor const& ids) const override;
    Tensor as_linear(Tensor const& h) const override;
};

// The packed table: a lookup dequantises only the rows it gathers; the tied projection is a
// quantised product, so the table is never expanded whole.
class Gemma3QuantizedEmbedding final : public Gemma3EmbeddingLayer {
public:
    explicit Gemma3QuantizedEmbedding(pt::QuantizedWeight weight, pt::Dtype rowsDtype);
    Tensor forward(Tensor const& ids) const override;
    Tensor as_linear(Tensor const& h) const override;
    int group_size() const { return m_weight.group_size; }
    int bits() const { return m_weight.bits; }
    pt::QuantMode mode() const { return m_weight.mode; }

private:
    pt::QuantizedWeight m_weight;
    pt::Dtype m_rows_dtype;
};

// Fused RMS norm with weight (1 + w); 1 + w is formed in f32 whatever w is stored in, as the
// trained model computed it.
class Gemma3RMSNorm final : public pt::Module {
public:
    Gemma3RMSNorm(int64_t dims, float eps);
    Tensor forward(Tensor const& x) const override;

private:
    float m_eps;
};

class Gemma3MLP final : public pt::Module {
public:
    Gemma3MLP(int64_t dim, int64_t hiddenDim);
    Tensor forward(Tensor const& x) const override;
};

class Gemma3Attention final : public pt::Module {
public:
    Gemma3Attention(Gemma3TextConfig const& config, int64_t layerIndex);
    Tensor forward(Tensor const& x, AttentionMask const& mask, Gemma3KVCache* cache) const;
    bool is_sliding() const { return m_is_sliding; }
    float rope_base() const { return m_rope_base; }

private:
    int64_t m_n_heads, m_n_kv_heads, m_head_dim, m_layer_index;
    float m_scale;
    bool m_is_sliding;
    bool m_rope_traditional;
    float m_rope_base;
};

// Residual sum; with f16 activations the sum is formed in f32 and clamped to the f16 range.
Tensor clip_residual(Tensor const& x, Tensor const& y);

class Gemma3TransformerBlock final : public pt::Module {
public:
    Gemma3TransformerBlock(Gemma3TextConfig const& config, int64_t layerIndex);
    Tensor forward(Tensor const& x, AttentionMask const& mask, Gemma3KVCache* cache) const;
    Gemma3Attention const& self_attn() const { return *m_attn; }

private:
    Gemma3Attention* m_attn;
};

struct Gemma3Call {
    Gemma3Cache* cache = nullptr;             // one entry per block, or none
    std::optional<Tensor> inputEmbeddings;    // [B, L, hiddenSize] instead of the ids' rows
    std::optional<AttentionMask> globalMask;  // instead of the one the caches give
    std::optional<AttentionMask> slidingWindowMask;
};

class Gemma3TextModel final : public pt::Module {
public:
    explicit Gemma3TextModel(Gemma3TextConfig const& config);
    // Hidden states after the final norm, [B, L, hiddenSize].
    Tensor forward(Tensor const& ids, Gemma3Call const& call) const;
    Gemma3Cache make_cache(std::optional<int64_t> capacity) const;
    Gemma3EmbeddingLayer const& embed_tokens() const;
    // The masks a call with L new positions uses (before its updates): global, sliding.
    std::pair<AttentionMask, AttentionMask> masks(int64_t l, Gemma3Call const& call) const;
    Gemma3TextConfig const& config() const { return m_config; }
    int64_t window_size() const { return m_config.slidingWindow; }
    Tensor const& scale_bf16() const { return m_scale_bf16; }

private:
    Gemma3TextConfig m_config;
    std::vector<Gemma3TransformerBlock*> m_layers;
    Tensor m_scale_bf16;
};

// What generation drives: a network with caches, one step at a time.
class Gemma3StepModel {
public:
    virtual ~Gemma3StepModel() = default;
    virtual int64_t vocab_size() const = 0;
    virtual Gemma3Cache make_cache(std::optional<int64_t> capacity) const = 0;
    // Runs the ids [1, n] through the network to fill the caches; no vocabulary logits.
    virtual void prefill(std::vector<int32_t> const& ids, Gemma3Cache& cache) const = 0;
    // The f32 logits of one id after the cached positions (a vector of vocab_size values).
    virtual Tensor step(int32_t id, Gemma3Cache& cache) const = 0;
};

class Gemma3LM final : public pt::Module, public Gemma3StepModel {
public:
    explicit Gemma3LM(Gemma3TextConfig const& config);
    // Logits [B, L, vocabSize] in the computation's dtype.
    Tensor forward(Tensor const& ids, Gemma3Call const& call) const;
    Tensor forward(Tensor const& ids) const override { return forward(ids, {}); }
    Gemma3TextModel const& model() const { return *m_model; }
    Gemma3TextConfig const& config() const { return m_config; }
    bool tieWordEmbeddings = false;

    int64_t vocab_size() const override { return m_config.vocabSize; }
    Gemma3Cache make_cache(std::optional<int64_t> capacity) const override { return m_model->make_cache(capacity); }
    void prefill(std::vector<int32_t> const& ids, Gemma3Cache& cache) const override;
    Tensor step(int32_t id, Gemma3Cache& cache) const override;

private:
    Gemma3TextConfig m_config;
    Gemma3TextModel* m_model;
};

}  // namespace tarnik::gemma3
