#include "morvel/whisper/text_decoder.h"

#include <algorithm>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace morvel::whisper {

namespace pt = platform::tensor;

TextDecoder TextDecoder::new_(uint64_t n_vocab, uint64_t n_ctx, uint64_t d_model, uint64_t n_head, uint64_t n_layer,
                              Dtype dtype) {
    int64_t const d = int64_t(d_model), c = int64_t(n_ctx);
    TextDecoder t{nn_ext::placeholder({int64_t(n_vocab), d}, 0.0, dtype),
                  nn_ext::placeholder({c, d}, 0.0, dtype),
                  nn_ext::LayerNorm::identity(d, dtype),
                  pt::astype(pt::multiply(pt::triu(pt::ones({c, c}), 1), pt::scalar(-10000.0)), dtype),
                  {}};
    t.blocks.reserve(n_layer);
    for (uint64_t i = 0; i < n_layer; ++i) t.blocks.push_back(ResidualAttentionBlock::new_(d, n_head, true, dtype));
    return t;
}

Tensor TextDecoder::embed(Tensor const& tokens) const {
    int64_t const t = tokens.shape(1);
    Tensor const x = pt::embedding(token_embedding, tokens);
    return pt::add(x, pt::expand_dims(pt::slice(positional_embedding, 0, 0, t), 0));
}

Tensor TextDecoder::logits(Tensor const& x_in) const {
    Tensor const x = ln.forward(x_in);
    int64_t const b = x.shape(0), t = x.shape(1), d = x.shape(2);
    // The vocabulary projection runs in f32 in both engines; a half table is widened inside the
    // product rather than converted whole.
    Tensor const flat = pt::astype(pt::reshape(x, {b * t, d}), Dtype::f32);
    Tensor const product = pt::matmul(flat, pt::transpose(token_embedding));
    return pt::reshape(pt::astype(product, x.dtype()), {b, t, token_embedding.shape(0)});
}

Tensor TextDecoder::forward(Tensor const& tokens, Tensor const& audio_features) const {
    Tensor x = embed(tokens);
    Tensor const features = pt::astype(audio_features, x.dtype());
    for (auto const& block : blocks) x = block.forward_uncached(x, features, mask);
    return logits(x);
}

void TextDecoder::prepare_cross_kv(Tensor const& audio_features) {
    for (auto& block : blocks) {
        if (!block.cross_attn) continue;
        auto [k, v] = block.cross_attn->project_kv(pt::astype(audio_features, token_embedding.dtype()));
        block.cross_attn->k_cache = std::move(k);
        block.cross_attn->v_cache = std::move(v);
    }
}

void TextDecoder::enable_self_cache(uint64_t capacity) {
    for (auto& block : blocks) {
        auto& attn = block.attn;
        int64_t const h = int64_t(attn.n_head);
        int64_t const dh = attn.query.weight.shape(0) / h;
        attn.k_cache = pt::zeros({1, h, int64_t(capacity), dh}, token_embedding.dtype());
        attn.v_cache = pt::zeros({1, h, int64_t(capacity), dh}, token_embedding.dtype());
        attn.cache_len = 0;
    }
}

Tensor TextDecoder::decode_step_with_caches(uint32_t token, uint64_t offset) {
    Tensor const ids = pt::from_vector(std::vector<int32_t>{int32_t(token)}, {1, 1});
    Tensor x = pt::embedding(token_embedding, ids);
    x = pt::add(x, pt::expand_dims(pt::slice(positional_embedding, 0, int64_t(offset), int64_t(offset) + 1), 0));
    for (auto& block : blocks) {
        auto& attn = block.attn;
        attn.cache_len = offset;
        Tensor const h = block.attn_ln.forward(x);
        double const s = attn.scale(h.shape(-1));
        Tensor const q = attn.split_heads(pt::multiply(attn.query.forward(h), pt::scalar(s, h.dtype())));
        Tensor k = attn.split_heads(pt::multiply(attn.key.forward(h), pt::scalar(s, h.dtype())));
        Tensor v = attn.split_heads(attn.value.forward(h));
        if (attn.k_cache && attn.v_cache) {
            int64_t const capacity = attn.k_cache->shape(2), n = int64_t(attn.cache_len), end = n + k.shape(2);
            if (end <= capacity) {
                // The caches were allocated at full capacity: the new position is written in place.
                pt::slice_update_(*attn.k_cache, k, {0, 0, n, 0});
                pt::slice_update_(*attn.v_cache, v, {0, 0, n, 0});
                attn.cache_len = uint64_t(end);
                k = pt::slice(*attn.k_cache, 2, 0, end);
                v = pt::slice(*attn.v_cache, 2, 0, end);
            } else {
                // Full: the cache slides over the most recent `capacity` positions.
                Tensor const kj = pt::concatenate({pt::slice(*attn.k_cache, 2, 0, n), k}, 2);
                Tensor const vj = pt::concatenate({pt::slice(*attn.v_cache, 2, 0, n), v}, 2);
                int64_t const len = kj.shape(2), start = len > capacity ? len - capacity : 0;
                attn.k_cache = pt::contiguous(pt::slice(kj, 2, start, len));
                attn.v_cache = pt::contiguous(pt::slice(vj, 2, start, len));
                attn.cache_len = uint64_t(len - start);
                k = *attn.k_cache;
                v = *attn.v_cache;
            }
        }
        x = pt::add(x, attn.out.forward(attention_core(q, k, v, std::nullopt)));
        if (block.cross_attn && block.cross_attn->k_cache && block.cross_attn->v_cache)
            x = pt::add(x, block.cross_attention(block.cross_attn_ln->forward(x), std::nullopt));
        x = pt::add(x, block.mlp.forward(block.mlp_ln.forward(x)));
    }
    Tensor const l = logits(x);
    return pt::reshape(l, {l.shape(2)});
}

std::pair<Tensor, std::vector<Tensor>> TextDecoder::pass_with_attention(
    Tensor const& tokens, Tensor const& audio_features, std::vector<std::vector<int>> const* heads) const {
    Tensor x = embed(tokens);
    Tensor const features = pt::astype(audio_features, x.dtype());
    std::vector<Tensor> weights;
    for (size_t layer = 0; layer < blocks.size(); ++layer) {
        auto const& block = blocks[layer];
        x = pt::add(x, block.attn.forward_uncached(block.attn_ln.forward(x), std::nullopt, mask));
        if (block.cross_attn) {
            auto const& cross = *block.cross_attn;
            Tensor const h = block.cross_attn_ln->forward(x);
            double const s = cross.scale(h.shape(-1));
            Tensor const q = cross.split_heads(pt::multiply(cross.query.forward(h), pt::scalar(s, h.dtype())));
            Tensor k, v;
            if (cross.k_cache && cross.v_cache) {
                k = *cross.k_cache;
                v = *cross.v_cache;
            } else {
                std::tie(k, v) = cross.project_kv(features);
            }
            std::vector<int> listed;
            if (heads) {
                if (layer < heads->size())
                    for (int head : (*heads)[layer])
                        if (head >= 0 && uint64_t(head) < cross.n_head &&
                            std::find(listed.begin(), listed.end(), head) == listed.end())
                            listed.push_back(head);
            }
            if (heads && listed.empty()) {
                x = pt::add(x, cross.out.forward(attention_core(q, k, v, std::nullopt)));
                weights.emplace_back();
            } else {
                // The weights come from the same blocked kernel as the output, a block of queries
                // at a time; only the requested heads are copied out.
                auto probed = pt::scaled_dot_product_attention_with_probe(q, k, v, 1.0, {},
                                                                          pt::AttentionProbe::weights, listed);
                x = pt::add(x, cross.out.forward(merge_heads(probed.out)));
                weights.push_back(heads ? pt::sum(probed.probe, 1, true) : pt::astype(probed.probe, x.dtype()));
            }
        }
        x = pt::add(x, block.mlp.forward(block.mlp_ln.forward(x)));
    }
    return {logits(x), std::move(weights)};
}

std::pair<Tensor, std::vector<Tensor>> TextDecoder::forward_with_attention(Tensor const& tokens,
                                                                           Tensor const& audio_features) const {
    return pass_with_attention(tokens, audio_features, nullptr);
}

std::pair<Tensor, std::vector<Tensor>> TextDecoder::forward_with_attention_heads(
    Tensor const& tokens, Tensor const& audio_features, std::vector<std::vector<int>> const& heads) const {
    return pass_with_attention(tokens, audio_features, &heads);
}

}  // namespace morvel::whisper
