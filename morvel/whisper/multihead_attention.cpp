#include "morvel/whisper/multihead_attention.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace morvel::whisper {

namespace pt = platform::tensor;

MultiHeadAttention MultiHeadAttention::new_(int64_t d_model, uint64_t n_head, Dtype dtype) {
    MultiHeadAttention m;
    m.query = nn_ext::Linear::placeholder(d_model, d_model, true, dtype);
    m.key = nn_ext::Linear::placeholder(d_model, d_model, false, dtype);
    m.value = nn_ext::Linear::placeholder(d_model, d_model, true, dtype);
    m.out = nn_ext::Linear::placeholder(d_model, d_model, true, dtype);
    m.n_head = n_head;
    return m;
}

float MultiHeadAttention::scale(int64_t width) const {
    return std::pow(float(width) / float(n_head), -0.25f);
}

Tensor MultiHeadAttention::split_heads(Tensor const& x) const {
    int64_t const h = int64_t(n_head);
    return pt::transpose(pt::reshape(x, {x.shape(0), x.shape(1), h, x.shape(2) / h}), {0, 2, 1, 3});
}

Tensor merge_heads(Tensor const& x) {
    Tensor const t = pt::transpose(x, {0, 2, 1, 3});
    return pt::reshape(t, {t.shape(0), t.shape(1), t.shape(2) * t.shape(3)});
}

std::pair<Tensor, Tensor> MultiHeadAttention::project_kv(Tensor const& source) const {
    double const s = scale(source.shape(-1));
    Tensor const k = pt::multiply(key.forward(source), pt::scalar(s, source.dtype()));
    return {pt::contiguous(split_heads(k)), pt::contiguous(split_heads(value.forward(source)))};
}

Tensor attention_core(Tensor const& q, Tensor const& k, Tensor const& v, std::optional<Tensor> const& mask) {
    pt::AttentionMask m;
    if (mask) {
        int64_t const t = q.shape(2), s = k.shape(2);
        Tensor const rows = pt::slice(pt::slice(pt::astype(*mask, q.dtype()), 0, 0, t), 1, 0, s);
        m = pt::AttentionMask::from(pt::reshape(rows, {1, 1, t, s}));
    }
    // The blocked kernel forms the scores and their softmax in f32 a block of queries at a time.
    return merge_heads(pt::scaled_dot_product_attention(q, k, v, 1.0, m));
}

Tensor MultiHeadAttention::attend(Tensor const& x, std::optional<Tensor> const& xa, std::optional<Tensor> const& mask,
                                  bool read_cache) const {
    Tensor const& source = xa ? *xa : x;
    double const s = scale(x.shape(-1));
    Tensor const q = split_heads(pt::multiply(query.forward(x), pt::scalar(s, x.dtype())));
    Tensor k = split_heads(pt::multiply(key.forward(source), pt::scalar(s, x.dtype())));
    Tensor v = split_heads(value.forward(source));
    if (read_cache && k_cache && v_cache) {
        int64_t const p = int64_t(cache_len), t = k.shape(2), capacity = k_cache->shape(2);
        if (p + t <= capacity) {
            Tensor const kc = pt::slice_update(*k_cache, pt::slice(k, 0, 0, 1), {0, 0, p, 0});
            Tensor const vc = pt::slice_update(*v_cache, pt::slice(v, 0, 0, 1), {0, 0, p, 0});
            k = pt::slice(kc, 2, 0, p + t);
            v = pt::slice(vc, 2, 0, p + t);
        }
    }
    return out.forward(attention_core(q, k, v, mask));
}

Tensor MultiHeadAttention::forward(Tensor const& x, std::optional<Tensor> const& xa,
                                   std::optional<Tensor> const& mask) const {
    return attend(x, xa, mask, true);
}

Tensor MultiHeadAttention::forward_uncached(Tensor const& x, std::optional<Tensor> const& xa,
                                            std::optional<Tensor> const& mask) const {
    return attend(x, xa, mask, false);
}

Tensor MultiHeadAttention::attend_with_cached_kv(Tensor const& x, std::optional<Tensor> const& mask) const {
    if (!k_cache) {
        std::fputs("cross-attn cached K must be prepared\n", stderr);
        std::abort();
    }
    if (!v_cache) {
        std::fputs("cross-attn cached V must be prepared\n", stderr);
        std::abort();
    }
    double const s = scale(x.shape(-1));
    Tensor const q = split_heads(pt::multiply(query.forward(x), pt::scalar(s, x.dtype())));
    return attention_core(q, *k_cache, *v_cache, mask);
}

}  // namespace morvel::whisper
