#include "morvel/whisper/residual_attention.h"

#include "platform/tensor/ops.h"

namespace morvel::whisper {

namespace pt = platform::tensor;

ResidualAttentionBlock ResidualAttentionBlock::new_(int64_t d_model, uint64_t n_head, bool cross_attention,
                                                    Dtype dtype) {
    ResidualAttentionBlock b{MultiHeadAttention::new_(d_model, n_head, dtype), nn_ext::LayerNorm::identity(d_model, dtype),
                             Mlp::new_(d_model, dtype), nn_ext::LayerNorm::identity(d_model, dtype), std::nullopt,
                             std::nullopt};
    if (cross_attention) {
        b.cross_attn = MultiHeadAttention::new_(d_model, n_head, dtype);
        b.cross_attn_ln = nn_ext::LayerNorm::identity(d_model, dtype);
    }
    return b;
}

Tensor ResidualAttentionBlock::cross_attention(Tensor const& h, std::optional<Tensor> const& xa) const {
    if (cross_attn->k_cache && cross_attn->v_cache)
        return cross_attn->out.forward(cross_attn->attend_with_cached_kv(h, std::nullopt));
    return cross_attn->forward_uncached(h, xa ? xa : std::optional<Tensor>(h), std::nullopt);
}

Tensor ResidualAttentionBlock::run(Tensor const& x_in, std::optional<Tensor> const& xa,
                                   std::optional<Tensor> const& mask, bool read_cache) const {
    Tensor const h = attn_ln.forward(x_in);
    Tensor x = pt::add(x_in, read_cache ? attn.forward(h, std::nullopt, mask)
                                        : attn.forward_uncached(h, std::nullopt, mask));
    if (cross_attn) x = pt::add(x, cross_attention(cross_attn_ln->forward(x), xa));
    return pt::add(x, mlp.forward(mlp_ln.forward(x)));
}

Tensor ResidualAttentionBlock::forward(Tensor const& x, std::optional<Tensor> const& xa,
                                       std::optional<Tensor> const& mask) const {
    return run(x, xa, mask, true);
}

Tensor ResidualAttentionBlock::forward_uncached(Tensor const& x, std::optional<Tensor> const& xa,
                                                std::optional<Tensor> const& mask) const {
    return run(x, xa, mask, false);
}

}  // namespace morvel::whisper
