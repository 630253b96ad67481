#include "tarnik/gemma3/model.h"

#include <cmath>

#include "platform/tensor/attention_window.h"
#include "platform/tensor/ops.h"

namespace tarnik::gemma3 {

using pt::Dtype;

// ---- masks -----------------------------------------------------------------------------------

Tensor create_causal_mask(int64_t n, int64_t offset, std::optional<int64_t> windowSize) {
    int64_t total = n + offset;
    int64_t first_query = offset <= 0 ? 0 : offset;
    std::vector<bool> on(size_t(std::max<int64_t>(0, n * total)));
    for (int64_t j = 0; j < n; ++j) {
        int64_t q = first_query + j;
        for (int64_t t = 0; t < total; ++t) on[size_t(j * total + t)] = q >= t && (!windowSize || q < t + *windowSize);
    }
    return pt::from_bool_vector(on, {n, total});
}

// ---- caches ----------------------------------------------------------------------------------

namespace {

void check_four_d(Tensor const& keys, Tensor const& values) {
    TENSOR_CHECK(keys.ndim() == 4 && values.ndim() == 4 && keys.shape(2) == values.shape(2),
                 "Gemma 3 cache update with keys {} and values {}", pt::shape_string(keys.shape()),
                 pt::shape_string(values.shape()));
}

Tensor zeros_like_positions(Tensor const& like, int64_t positions) {
    return pt::zeros({like.shape(0), like.shape(1), positions, like.shape(3)}, like.dtype());
}

}  // namespace

std::pair<Tensor, Tensor> Gemma3FullKVCache::update_and_fetch(Tensor const& keys, Tensor const& values) {
    check_four_d(keys, values);
    int64_t l = keys.shape(2);
    if (!m_keys.valid() || m_keys.shape(2) < m_offset + l) {
        int64_t grow = (l + step - 1) / step * step;
        Tensor nk = zeros_like_positions(keys, grow), nv = zeros_like_positions(values, grow);
        if (m_keys.valid()) {
            if (m_offset % step != 0) {
                m_keys = pt::slice(m_keys, 2, 0, m_offset);
                m_values = pt::slice(m_values, 2, 0, m_offset);
            }
            m_keys = pt::concatenate({m_keys, nk}, 2);
            m_values = pt::concatenate({m_values, nv}, 2);
        } else {
            m_keys = nk;
            m_values = nv;
        }
    }
    pt::slice_update_(m_keys, keys, {0, 0, m_offset, 0});
    pt::slice_update_(m_values, values, {0, 0, m_offset, 0});
    m_offset += l;
    return {pt::slice(m_keys, 2, 0, m_offset), pt::slice(m_values, 2, 0, m_offset)};
}

AttentionMask Gemma3FullKVCache::make_mask(int64_t n, bool returnArray, std::optional<int64_t> windowSize) const {
    if (n == 1) return {};
    if (!returnArray) return AttentionMask::causal();
    return AttentionMask::from(create_causal_mask(n, m_offset, windowSize));
}

Tensor Gemma3RotatingKVCache::temporal_order(Tensor const& buffer) const {
    int64_t len = buffer.shape(2);
    if (m_idx == len) return buffer;
    if (m_idx < m_offset)
        return pt::concatenate({pt::slice(buffer, 2, m_idx, len), pt::slice(buffer, 2, 0, m_idx)}, 2);
    return pt::slice(buffer, 2, 0, m_idx);
}

Tensor Gemma3RotatingKVCache::trim(Tensor const& buffer, int64_t n, Tensor const& append) {
    Tensor kept = n >= 1 ? pt::slice(buffer, 2, n, buffer.shape(2)) : buffer;
    if (!append.valid()) return kept;
    return pt::concatenate({kept, append}, 2);
}

std::pair<Tensor, Tensor> Gemma3RotatingKVCache::update_concat(Tensor const& keys, Tensor const& values) {
    if (!m_keys.valid()) {
        // Own copies: later single steps write into these buffers.
        m_keys = pt::copy(keys);
        m_values = pt::copy(values);
    } else {
        m_keys = temporal_order(m_keys);
        m_values = temporal_order(m_values);
        m_idx = m_keys.shape(2);
        int64_t drop = m_idx - m_max_size + 1;
        m_keys = trim(m_keys, drop, keys);
        m_values = trim(m_values, drop, values);
    }
    m_offset += keys.shape(2);
    m_idx = m_keys.shape(2);
    return {m_keys, m_values};
}

std::pair<Tensor, Tensor> Gemma3RotatingKVCache::update_in_place(Tensor const& keys, Tensor const& values) {
    int64_t prev = m_offset;
    if (!m_keys.valid() || (prev >= m_keys.shape(2) && m_keys.shape(2) < m_max_size)) {
        int64_t have = m_keys.valid() ? m_keys.shape(2) : 0;
        int64_t grow = std::min(step, m_max_size - prev);
        if (grow < 1) grow = std::min(step, m_max_size - have);
        Tensor nk = zeros_like_positions(keys, grow), nv = zeros_like_positions(values, grow);
        m_keys = m_keys.valid() ? pt::concatenate({m_keys, nk}, 2) : nk;
        m_values = m_values.valid() ? pt::concatenate({m_values, nv}, 2) : nv;
        m_idx = prev;
    }
    int64_t excess = m_keys.shape(2) - m_max_size;
    if (excess > 0) {
        m_keys = pt::copy(trim(m_keys, excess));
        m_values = pt::copy(trim(m_values, excess));
        m_idx = m_max_size;
    }
    if (m_idx == m_max_size) m_idx = keep;
    pt::slice_update_(m_keys, keys, {0, 0, m_idx, 0});
    pt::slice_update_(m_values, values, {0, 0, m_idx, 0});
    m_offset += 1;
    m_idx += 1;
    if (m_offset < m_max_size) return {pt::slice(m_keys, 2, 0, m_offset), pt::slice(m_values, 2, 0, m_offset)};
    return {m_keys, m_values};
}

std::pair<Tensor, Tensor> Gemma3RotatingKVCache::update_and_fetch(Tensor const& keys, Tensor const& values) {
    check_four_d(keys, values);
    if (keys.shape(2) == 1) return update_in_place(keys, values);
    return update_concat(keys, values);
}

AttentionMask Gemma3RotatingKVCache::make_mask(int64_t n, bool returnArray, std::optional<int64_t> windowSize) const {
    if (n < 2) return {};
    int64_t w = windowSize.value_or(m_max_size);
    int64_t o = std::min(m_offset, m_max_size - 1);
    if (w >= o + n && !returnArray) return AttentionMask::causal();
    if (returnArray) return AttentionMask::from(create_causal_mask(n, o, w));
    // The keys a concatenating update returns are the o cached ones in temporal order followed by
    // the n new ones, so the window kind over them is the same mask.
    return pt::causal_window_mask(w);
}

// ---- layers ----------------------------------------------------------------------------------

Tensor placeholder(pt::Shape const& shape, double value) {
    return pt::broadcast_to(pt::full({1}, value, Dtype::f32), shape);
}

Gemma3Linear::Gemma3Linear(int64_t in, int64_t out) { add_parameter("weight", placeholder({out, in})); }

Tensor Gemma3Linear::forward(Tensor const& x) const { return pt::linear(x, param("weight")); }

Gemma3QuantizedLinear::Gemma3QuantizedLinear(pt::QuantizedWeight weight) : m_weight(std::move(weight)) {
    add_parameter("weight", m_weight.weight);
    add_parameter("scales", m_weight.scales);
    if (m_weight.biases.valid()) add_parameter("biases", m_weight.biases);
    freeze();
}

Tensor Gemma3QuantizedLinear::forward(Tensor const& x) const {
    Tensor y = pt::quantized_matmul(x, m_weight, true);
    return pt::astype(y, x.dtype());
}

Gemma3Embedding::Gemma3Embedding(int64_t count, int64_t dims) { add_parameter("weight", placeholder({count, dims})); }

Tensor Gemma3Embedding::forward(Tensor const& ids) const { return pt::embedding(param("weight"), ids); }

Tensor Gemma3Embedding::as_linear(Tensor const& h) const { return pt::matmul(h, pt::transpose(param("weight"))); }

Gemma3QuantizedEmbedding::Gemma3QuantizedEmbedding(pt::QuantizedWeight weight, Dtype rowsDtype)
    : m_weight(std::move(weight)), m_rows_dtype(rowsDtype) {
    add_parameter("weight", m_weight.weight);
    add_parameter("scales", m_weight.scales);
    if (m_weight.biases.valid()) add_parameter("biases", m_weight.biases);
    freeze();
}

Tensor Gemma3QuantizedEmbedding::forward(Tensor const& ids) const {
    pt::QuantizedWeight rows = m_weight;
    Tensor flat = pt::reshape(ids, {-1});
    rows.weight = pt::take(m_weight.weight, flat, 0);
    rows.scales = pt::take(m_weight.scales, flat, 0);
    if (m_weight.biases.valid()) rows.biases = pt::take(m_weight.biases, flat, 0);
    Tensor d = pt::astype(pt::dequantize(rows, Dtype::f32), m_rows_dtype);
    pt::Shape shape = ids.shape();
    shape.push_back(d.shape(-1));
    return pt::reshape(d, shape);
}

Tensor Gemma3QuantizedEmbedding::as_linear(Tensor const& h) const {
    return pt::astype(pt::quantized_matmul(h, m_weight, true), h.dtype());
}

Gemma3RMSNorm::Gemma3RMSNorm(int64_t dims, float eps) : m_eps(eps) { add_parameter("weight", placeholder({dims}, 1.0)); }

Tensor Gemma3RMSNorm::forward(Tensor const& x) const {
    Tensor w = pt::add(pt::astype(param("weight"), Dtype::f32), pt::scalar(1.0, Dtype::f32));
    return pt::rms_norm(x, w, m_eps);
}

Gemma3MLP::Gemma3MLP(int64_t dim, int64_t hiddenDim) {
    add_child("gateProj", std::make_shared<Gemma3Linear>(dim, hiddenDim));
    add_child("downProj", std::make_shared<Gemma3Linear>(hiddenDim, dim));
    add_child("upProj", std::make_shared<Gemma3Linear>(dim, hiddenDim));
}

Tensor Gemma3MLP::forward(Tensor const& x) const {
    Tensor gate = pt::gelu_approx(child("gateProj")->forward(x));
    return child("downProj")->forward(pt::multiply(gate, child("upProj")->forward(x)));
}

Gemma3Attention::Gemma3Attention(Gemma3TextConfig const& c, int64_t layerIndex)
    : m_n_heads(c.numAttentionHeads),
      m_n_kv_heads(c.numKeyValueHeads),
      m_head_dim(c.headDim),
      m_layer_index(layerIndex),
      m_scale(std::pow(c.queryPreAttnScalar, -0.5f)),
      m_is_sliding(!c.is_global_layer(layerIndex)),
      m_rope_traditional(c.ropeTraditional),
      m_rope_base(m_is_sliding ? c.ropeLocalBaseFreq : c.ropeGlobalBaseFreq) {
    add_child("qProj", std::make_shared<Gemma3Linear>(c.hiddenSize, m_n_heads * m_head_dim));
    add_child("kProj", std::make_shared<Gemma3Linear>(c.hiddenSize, m_n_kv_heads * m_head_dim));
    add_child("vProj", std::make_shared<Gemma3Linear>(c.hiddenSize, m_n_kv_heads * m_head_dim));
    add_child("oProj", std::make_shared<Gemma3Linear>(m_n_heads * m_head_dim, c.hiddenSize));
    add_child("qNorm", std::make_shared<Gemma3RMSNorm>(m_head_dim, c.rmsNormEps));
    add_child("kNorm", std::make_shared<Gemma3RMSNorm>(m_head_dim, c.rmsNormEps));
}

Tensor Gemma3Attention::forward(Tensor const& x, AttentionMask const& mask, Gemma3KVCache* cache) const {
    int64_t b = x.shape(0), l = x.shape(1);
    auto heads = [&](char const* proj, int64_t n) {
        return pt::transpose(pt::reshape(child(proj)->forward(x), {b, l, n, m_head_dim}), {0, 2, 1, 3});
    };
    Tensor q = child("qNorm")->forward(heads("qProj", m_n_heads));
    Tensor k = child("kNorm")->forward(heads("kProj", m_n_kv_heads));
    Tensor v = heads("vProj", m_n_kv_heads);
    int64_t offset = cache ? cache->offset() : 0;
    q = pt::rope(q, int(m_head_dim), m_rope_traditional, m_rope_base, 1.0, offset);
    k = pt::rope(k, int(m_head_dim), m_rope_traditional, m_rope_base, 1.0, offset);
    if (cache) std::tie(k, v) = cache->update_and_fetch(k, v);
    Tensor o = pt::scaled_dot_product_attention(q, k, v, m_scale, mask);
    o = pt::reshape(pt::transpose(o, {0, 2, 1, 3}), {b, l, m_n_heads * m_head_dim});
    return child("oProj")->forward(o);
}

Tensor clip_residual(Tensor const& x, Tensor const& y) {
    if (x.dtype() != Dtype::f16) return pt::add(x, y);
    Tensor sum = pt::add(pt::astype(x, Dtype::f32), pt::astype(y, Dtype::f32));
    return pt::astype(pt::clip(sum, -65504.0, 65504.0), Dtype::f16);
}

Gemma3TransformerBlock::Gemma3TransformerBlock(Gemma3TextConfig const& c, int64_t layerIndex) {
    m_attn = &add_child("selfAttn", std::make_shared<Gemma3Attention>(c, layerIndex));
    add_child("mlp", std::make_shared<Gemma3MLP>(c.hiddenSize, c.intermediateSize));
    for (char const* name : {"inputLayerNorm", "postAttentionLayerNorm", "preFeedforwardLayerNorm",
                             "postFeedforwardLayerNorm"})
        add_child(name, std::make_shared<Gemma3RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Tensor Gemma3TransformerBlock::forward(Tensor const& x, AttentionMask const& mask, Gemma3KVCache* cache) const {
    Tensor r = m_attn->forward(child("inputLayerNorm")->forward(x), mask, cache);
    Tensor h = clip_residual(x, child("postAttentionLayerNorm")->forward(r));
    r = child("mlp")->forward(child("preFeedforwardLayerNorm")->forward(h));
    return clip_residual(h, child("postFeedforwardLayerNorm")->forward(r));
}

Gemma3TextModel::Gemma3TextModel(Gemma3TextConfig const& c) : m_config(c) {
    add_child("embedTokens", std::make_shared<Gemma3Embedding>(c.vocabSize, c.hiddenSize));
    for (int64_t i = 0; i < c.numHiddenLayers; ++i)
        m_layers.push_back(
            &add_child("layers." + std::to_string(i), std::make_shared<Gemma3TransformerBlock>(c, i)));
    add_child("norm", std::make_shared<Gemma3RMSNorm>(c.hiddenSize, c.rmsNormEps));
    m_scale_bf16 = pt::astype(pt::scalar(std::sqrt(float(c.hiddenSize)), Dtype::f32), Dtype::bf16);
}

Gemma3EmbeddingLayer const& Gemma3TextModel::embed_tokens() const {
    auto const* e = dynamic_cast<Gemma3EmbeddingLayer const*>(child("embedTokens"));
    TENSOR_CHECK(e != nullptr, "Gemma 3 embedTokens is not an embedding");
    return *e;
}

Gemma3Cache Gemma3TextModel::make_cache(std::optional<int64_t> capacity) const {
    Gemma3Cache out;
    for (int64_t i = 0; i < m_config.numHiddenLayers; ++i) {
        if (m_config.is_global_layer(i)) out.push_back(std::make_shared<Gemma3FullKVCache>(capacity));
        else out.push_back(std::make_shared<Gemma3RotatingKVCache>(m_config.slidingWindow));
    }
    return out;
}

std::pair<AttentionMask, AttentionMask> Gemma3TextModel::masks(int64_t l, Gemma3Call const& call) const {
    Gemma3KVCache const* global_cache = nullptr;
    Gemma3KVCache const* sliding_cache = nullptr;
    if (call.cache) {
        TENSOR_CHECK(!call.cache->empty(), "Gemma 3 text model called with an empty cache list");
        int64_t count = int64_t(call.cache->size());
        global_cache = (*call.cache)[size_t(std::min(count - 1, m_config.slidingWindowPattern - 1))].get();
        sliding_cache = (*call.cache)[0].get();
    }
    AttentionMask global, sliding;
    if (call.globalMask) global = *call.globalMask;
    else if (global_cache) global = global_cache->make_mask(l, false, std::nullopt);
    else if (l > 1) global = AttentionMask::causal();
    if (call.slidingWindowMask) sliding = *call.slidingWindowMask;
    else if (sliding_cache) sliding = sliding_cache->make_mask(l, false, window_size());
    else if (l > 1) sliding = window_size() < l ? pt::causal_window_mask(window_size()) : AttentionMask::causal();
    return {global, sliding};
}

Tensor Gemma3TextModel::forward(Tensor const& ids, Gemma3Call const& call) const {
    Tensor h = call.inputEmbeddings ? *call.inputEmbeddings : embed_tokens().forward(ids);
    h = pt::multiply(h, pt::astype(m_scale_bf16, h.dtype()));
    auto [global, sliding] = masks(h.shape(1), call);
    for (size_t i = 0; i < m_layers.size(); ++i) {
        Gemma3KVCache* cache = call.cache && i < call.cache->size() ? (*call.cache)[i].get() : nullptr;
        bool is_global = m_config.is_global_layer(int64_t(i));
        h = m_layers[i]->forward(h, is_global ? global : sliding, cache);
    }
    return child("norm")->forward(h);
}

Gemma3LM::Gemma3LM(Gemma3TextConfig const& c) : m_config(c) {
    m_model = &add_child("model", std::make_shared<Gemma3TextModel>(c));
    add_child("lmHead", std::make_shared<Gemma3Linear>(c.hiddenSize, c.vocabSize));
}

Tensor Gemma3LM::forward(Tensor const& ids, Gemma3Call const& call) const {
    Tensor h = m_model->forward(ids, call);
    if (tieWordEmbeddings) return m_model->embed_tokens().as_linear(h);
    return child("lmHead")->forward(h);
}

void Gemma3LM::prefill(std::vector<int32_t> const& ids, Gemma3Cache& cache) const {
    if (ids.empty()) return;
    Tensor t = pt::from_vector(ids, {1, int64_t(ids.size())});
    m_model->forward(t, {.cache = &cache});
}

Tensor Gemma3LM::step(int32_t id, Gemma3Cache& cache) const {
    Tensor t = pt::from_vector(std::vector<int32_t>{id}, {1, 1});
    return pt::astype(pt::reshape(forward(t, {.cache = &cache}), {-1}), Dtype::f32);
}

}  // namespace tarnik::gemma3
