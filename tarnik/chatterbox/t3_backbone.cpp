#include "tarnik/chatterbox/t3_backbone.h"

#include <cmath>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace tarnik::chatterbox {

namespace tn = platform::tensor;

namespace {

class Llama3ScaledRoPE {
public:
    Llama3ScaledRoPE(int64_t dims, ChatterboxLlama520MConfig const& cfg)
        : m_dims(int(dims)), m_periods(tn::from_vector<float>(llama3_rope_periods(dims, cfg))) {
        VERIFY(dims % 2 == 0);
    }
    Tensor apply(Tensor const& x, int64_t offset) const {
        return tn::rope(x, m_dims, false, std::nullopt, 1.0, offset, m_periods);
    }

private:
    int m_dims;
    Tensor m_periods;
};

class Attention : public Module {
public:
    explicit Attention(ChatterboxLlama520MConfig const& cfg)
        : m_heads(cfg.num_attention_heads), m_kv_heads(cfg.num_key_value_heads), m_head_dim(cfg.head_dim),
          m_scale(1.0f / std::sqrt(float(cfg.head_dim))), m_rope(cfg.head_dim, cfg) {
        VERIFY(m_heads % m_kv_heads == 0);
        int64_t const d = cfg.hidden_size;
        m_q = &add_child("q_proj", std::make_shared<tn::Linear>(d, m_heads * m_head_dim, cfg.attention_bias));
        m_k = &add_child("k_proj", std::make_shared<tn::Linear>(d, m_kv_heads * m_head_dim, cfg.attention_bias));
        m_v = &add_child("v_proj", std::make_shared<tn::Linear>(d, m_kv_heads * m_head_dim, cfg.attention_bias));
        m_o = &add_child("o_proj", std::make_shared<tn::Linear>(m_heads * m_head_dim, d, cfg.attention_bias));
    }
    Tensor run(Tensor const& x, ChatterboxT3FullKVCache* cache) const {
        int64_t const b = x.shape(0), l = x.shape(1);
        Tensor q = tn::transpose(tn::reshape((*m_q)(x), {b, l, m_heads, m_head_dim}), {0, 2, 1, 3});
        Tensor k = tn::transpose(tn::reshape((*m_k)(x), {b, l, m_kv_heads, m_head_dim}), {0, 2, 1, 3});
        Tensor v = tn::transpose(tn::reshape((*m_v)(x), {b, l, m_kv_heads, m_head_dim}), {0, 2, 1, 3});
        int64_t const offset = cache ? cache->offset() : 0;
        q = m_rope.apply(q, offset);
        k = m_rope.apply(k, offset);
        if (cache) std::tie(k, v) = cache->updateAndFetch(k, v);
        tn::AttentionMask mask = l > 1 ? tn::AttentionMask::causal() : tn::AttentionMask{};
        Tensor a = tn::scaled_dot_product_attention(q, k, v, double(m_scale), mask);
        return (*m_o)(tn::reshape(tn::transpose(a, {0, 2, 1, 3}), {b, l, m_heads * m_head_dim}));
    }

private:
    int64_t m_heads, m_kv_heads, m_head_dim;
    float m_scale;
    Llama3ScaledRoPE m_rope;
    tn::Linear *m_q, *m_k, *m_v, *m_o;
};

class Mlp : public Module {
public:
    explicit Mlp(ChatterboxLlama520MConfig const& cfg) {
        m_gate = &add_child("gate_proj", std::make_shared<tn::Linear>(cfg.hidden_size, cfg.intermediate_size, cfg.mlp_bias));
        m_down = &add_child("down_proj", std::make_shared<tn::Linear>(cfg.intermediate_size, cfg.hidden_size, cfg.mlp_bias));
        m_up = &add_child("up_proj", std::make_shared<tn::Linear>(cfg.hidden_size, cfg.intermediate_size, cfg.mlp_bias));
    }
    Tensor forward(Tensor const& x) const override { return (*m_down)(compiledT3Swiglu((*m_gate)(x), (*m_up)(x))); }

private:
    tn::Linear *m_gate, *m_down, *m_up;
};

class RMSNorm : public Module {
public:
    RMSNorm(int64_t dims, float eps) : m_eps(eps) { add_parameter("weight", tn::ones({dims})); }
    Tensor forward(Tensor const& x) const override { return tn::rms_norm(x, param("weight"), double(m_eps)); }

private:
    float m_eps;
};

class Block : public Module {
public:
    explicit Block(ChatterboxLlama520MConfig const& cfg) {
        m_attn = &add_child("self_attn", std::make_shared<Attention>(cfg));
        m_mlp = &add_child("mlp", std::make_shared<Mlp>(cfg));
        m_in_norm = &add_child("input_layernorm", std::make_shared<RMSNorm>(cfg.hidden_size, cfg.rms_norm_eps));
        m_post_norm = &add_child("post_attention_layernorm", std::make_shared<RMSNorm>(cfg.hidden_size, cfg.rms_norm_eps));
    }
    Tensor run(Tensor const& x, ChatterboxT3FullKVCache* cache) const {
        Tensor h = x + m_attn->run((*m_in_norm)(x), cache);
        return h + (*m_mlp)((*m_post_norm)(h));
    }

private:
    Attention* m_attn;
    Mlp* m_mlp;
    RMSNorm *m_in_norm, *m_post_norm;
};

}  // namespace

Tensor compiledT3Swiglu(Tensor const& a, Tensor const& b) {
    VERIFY(a.shape() == b.shape());
    Tensor ac = tn::contiguous(tn::astype(a, tn::Dtype::f32));
    Tensor bc = tn::contiguous(tn::astype(b, tn::Dtype::f32));
    Tensor out = tn::empty(a.shape());
    float const* pa = ac.data<float>();
    float const* pb = bc.data<float>();
    float* po = out.data<float>();
    int64_t const n = a.size();
    auto body = [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) po[i] = pa[i] / (1.0f + std::exp(-pa[i])) * pb[i];
    };
    if (n < (1 << 15)) body(0, n);
    else platform::runtime::row_pool().parallel_for(n, 1 << 13, body);
    return out;
}

std::vector<float> llama3_rope_periods(int64_t dims, ChatterboxLlama520MConfig const& cfg) {
    float const base = cfg.rope_theta, factor = cfg.rope_scaling_factor, low = cfg.rope_scaling_low_freq_factor,
                high = cfg.rope_scaling_high_freq_factor, old = cfg.rope_scaling_original_max_position_embeddings;
    float const low_wavelen = old / low, high_wavelen = old / high;
    std::vector<float> f(size_t(dims / 2));
    for (int64_t i = 0; i < dims / 2; ++i) {
        float p = std::pow(base, float(2 * i) / float(dims));
        float const wavelen = 6.283185f * p;
        if (wavelen > low_wavelen) p *= factor;
        if (wavelen > high_wavelen && wavelen < low_wavelen) {
            float const s = (old / wavelen - low) / (high - low);
            p = p / ((1.0f - s) / factor + s);
        }
        f[size_t(i)] = p;
    }
    return f;
}

std::pair<Tensor, Tensor> ChatterboxT3FullKVCache::updateAndFetch(Tensor const& keys, Tensor const& values) {
    VERIFY(keys.ndim() == 4 && values.ndim() == 4);
    int64_t const s = keys.shape(2);
    if (!m_keys.valid() || capacity() < m_offset + s) {
        int64_t const grow = (s + step - 1) / step * step;
        Tensor new_k = tn::zeros({keys.shape(0), keys.shape(1), grow, keys.shape(3)}, keys.dtype());
        Tensor new_v = tn::zeros({values.shape(0), values.shape(1), grow, values.shape(3)}, values.dtype());
        if (m_keys.valid()) {
            Tensor old_k = m_offset % step != 0 ? tn::slice(m_keys, 2, 0, m_offset) : m_keys;
            Tensor old_v = m_offset % step != 0 ? tn::slice(m_values, 2, 0, m_offset) : m_values;
            m_keys = tn::concatenate({old_k, new_k}, 2);
            m_values = tn::concatenate({old_v, new_v}, 2);
        } else {
            m_keys = new_k;
            m_values = new_v;
        }
    }
    tn::slice_update_(m_keys, keys, {0, 0, m_offset, 0});
    tn::slice_update_(m_values, values, {0, 0, m_offset, 0});
    m_offset += s;
    return {tn::slice(m_keys, 2, 0, m_offset), tn::slice(m_values, 2, 0, m_offset)};
}

ChatterboxT3LlamaModel::ChatterboxT3LlamaModel(ChatterboxLlama520MConfig const& cfg) {
    std::vector<std::shared_ptr<Block>> blocks;
    for (int64_t i = 0; i < cfg.num_hidden_layers; ++i) blocks.push_back(std::make_shared<Block>(cfg));
    for (Block* b : add_list("layers", blocks)) m_layers.push_back(b);
    add_child("norm", std::make_shared<RMSNorm>(cfg.hidden_size, cfg.rms_norm_eps));
}

Tensor ChatterboxT3LlamaModel::run(Tensor const& input_embeddings, std::vector<ChatterboxT3FullKVCache>* caches) const {
    VERIFY(!caches || caches->size() == m_layers.size());
    Tensor h = input_embeddings;
    for (size_t i = 0; i < m_layers.size(); ++i)
        h = static_cast<Block const*>(m_layers[i])->run(h, caches ? &(*caches)[i] : nullptr);
    return (*child("norm"))(h);
}

ChatterboxT3LlamaBackbone::ChatterboxT3LlamaBackbone(ChatterboxLlama520MConfig const& cfg) {
    m_model = &add_child("model", std::make_shared<ChatterboxT3LlamaModel>(cfg));
}

}  // namespace tarnik::chatterbox
