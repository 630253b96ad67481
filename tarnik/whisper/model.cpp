#include "tarnik/whisper/model.h"

#include <cmath>
#include <limits>

#include "platform/base/result.h"
#include "platform/tensor/random.h"
#include "tarnik/whisper/audio.h"

namespace tarnik::whisper {

namespace {

using pt::Tensor;

std::shared_ptr<pt::Module> make_attention(int64_t width) {
    auto attn = std::make_shared<pt::Module>();
    attn->add_child("query", std::make_shared<pt::Linear>(width, width, true));
    attn->add_child("key", std::make_shared<pt::Linear>(width, width, false));
    attn->add_child("value", std::make_shared<pt::Linear>(width, width, true));
    attn->add_child("out", std::make_shared<pt::Linear>(width, width, true));
    return attn;
}

std::shared_ptr<pt::Module> make_block(int64_t width, bool cross) {
    auto block = std::make_shared<pt::Module>();
    block->add_child("attn", make_attention(width));
    block->add_child("attn_ln", std::make_shared<pt::LayerNorm>(width, 1e-5));
    if (cross) {
        block->add_child("cross_attn", make_attention(width));
        block->add_child("cross_attn_ln", std::make_shared<pt::LayerNorm>(width, 1e-5));
    }
    block->add_child("mlp1", std::make_shared<pt::Linear>(width, 4 * width, true));
    block->add_child("mlp2", std::make_shared<pt::Linear>(4 * width, width, true));
    block->add_child("mlp_ln", std::make_shared<pt::LayerNorm>(width, 1e-5));
    return block;
}

Tensor apply(pt::Module const& parent, char const* name, Tensor const& x) {
    pt::Module* m = parent.child(name);
    VERIFY(m != nullptr);
    return m->forward(x);
}

// [B, S, D] -> [B, H, S, d] as a view.
Tensor split_heads(Tensor const& x, int64_t heads) {
    int64_t b = x.shape(0), s = x.shape(1), d = x.shape(2) / heads;
    return pt::transpose(pt::reshape(x, {b, s, heads, d}), {0, 2, 1, 3});
}

Tensor merge_heads(Tensor const& o) {
    int64_t b = o.shape(0), h = o.shape(1), t = o.shape(2), d = o.shape(3);
    return pt::reshape(pt::contiguous(pt::transpose(o, {0, 2, 1, 3})), {b, t, h * d});
}

// The product of the d^-0.25 that scales both queries and keys, as single-precision factors.
double attention_scale(int64_t head_width) {
    float s = std::pow(float(head_width), -0.25f);
    return double(s) * double(s);
}

Tensor token_tensor(std::vector<int64_t> const& ids, int64_t rows) {
    std::vector<int32_t> v;
    v.reserve(ids.size() * size_t(rows));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t id : ids) v.push_back(int32_t(id));
    return pt::from_vector(v, {rows, int64_t(ids.size())});
}

}  // namespace

WhisperModel::WhisperModel(WhisperModelDimensions const& dims, pt::Dtype dtype) : m_dims(dims), m_dtype(dtype) {
    auto encoder = std::make_shared<pt::Module>();
    encoder->add_child("conv1", std::make_shared<pt::Conv1d>(dims.nMels, dims.nAudioState, 3, 1, 1));
    encoder->add_child("conv2", std::make_shared<pt::Conv1d>(dims.nAudioState, dims.nAudioState, 3, 2, 1));
    std::vector<std::shared_ptr<pt::Module>> eblocks;
    for (int64_t i = 0; i < dims.nAudioLayer; ++i) eblocks.push_back(make_block(dims.nAudioState, false));
    m_encoder_blocks = encoder->add_list("blocks", eblocks);
    encoder->add_child("ln_post", std::make_shared<pt::LayerNorm>(dims.nAudioState, 1e-5));

    auto decoder = std::make_shared<pt::Module>();
    decoder->add_child("token_embedding", std::make_shared<pt::Embedding>(dims.nVocab, dims.nTextState));
    decoder->add_parameter("positionalEmbedding", pt::zeros({dims.nTextCtx, dims.nTextState}));
    std::vector<std::shared_ptr<pt::Module>> dblocks;
    for (int64_t i = 0; i < dims.nTextLayer; ++i) dblocks.push_back(make_block(dims.nTextState, true));
    m_decoder_blocks = decoder->add_list("blocks", dblocks);
    decoder->add_child("ln", std::make_shared<pt::LayerNorm>(dims.nTextState, 1e-5));

    m_encoder = &add_child("encoder", encoder);
    m_decoder = &add_child("decoder", decoder);
    set_dtype(dtype);
    m_audio_positions = pt::astype(sinusoids(dims.nAudioCtx, dims.nAudioState, 10000.0f), dtype);

    for (int64_t l = dims.nTextLayer / 2; l < dims.nTextLayer; ++l)
        for (int64_t h = 0; h < dims.nTextHead; ++h) m_alignment_heads.emplace_back(l, h);
}

void WhisperModel::setAlignmentHeads(pt::Tensor const& heads) {
    if (heads.ndim() != 2 || heads.shape(1) != 2) return;
    std::vector<int64_t> values = heads.to_vector<int64_t>();
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (size_t i = 0; i + 1 < values.size(); i += 2) pairs.emplace_back(values[i], values[i + 1]);
    if (!pairs.empty()) m_alignment_heads = std::move(pairs);
}

pt::Tensor WhisperModel::mlp(pt::Module const& block, pt::Tensor const& x) const {
    Tensor h = apply(block, "mlp_ln", x);
    h = pt::gelu(apply(block, "mlp1", h));
    return apply(block, "mlp2", h);
}

pt::Tensor WhisperModel::encode(pt::Tensor const& mel_in) const {
    VERIFY((mel_in.ndim() == 2 || mel_in.ndim() == 3) && mel_in.shape(-1) == m_dims.nMels);
    Tensor mel = mel_in.ndim() == 2 ? pt::expand_dims(mel_in, 0) : mel_in;
    mel = pad_or_trim(pt::astype(mel, pt::Dtype::f32), 2 * m_dims.nAudioCtx, 1);
    Tensor x = pt::gelu(apply(*m_encoder, "conv1", mel));
    x = pt::gelu(apply(*m_encoder, "conv2", x));
    VERIFY(x.shape(1) == m_dims.nAudioCtx && x.shape(2) == m_dims.nAudioState);
    x = x + m_audio_positions;
    double const scale = attention_scale(m_dims.nAudioState / m_dims.nAudioHead);
    for (pt::Module* block : m_encoder_blocks) {
        pt::Module const& attn = *block->child("attn");
        Tensor hx = apply(*block, "attn_ln", x);
        Tensor q = split_heads(apply(attn, "query", hx), m_dims.nAudioHead);
        Tensor k = split_heads(apply(attn, "key", hx), m_dims.nAudioHead);
        Tensor v = split_heads(apply(attn, "value", hx), m_dims.nAudioHead);
        Tensor o = pt::scaled_dot_product_attention(q, k, v, scale);
        x = x + apply(attn, "out", merge_heads(o));
        x = x + mlp(*block, x);
    }
    return apply(*m_encoder, "ln_post", x);
}

WhisperDecoderKVCache WhisperModel::makeCache(int64_t batch) const {
    WhisperDecoderKVCache cache;
    for (size_t i = 0; i < m_decoder_blocks.size(); ++i) {
        WhisperResidualAttentionBlockKVCache c;
        c.selfKey = pt::zeros({batch, m_dims.nTextCtx, m_dims.nTextState});
        c.selfValue = pt::zeros({batch, m_dims.nTextCtx, m_dims.nTextState});
        cache.blocks.push_back(std::move(c));
    }
    return cache;
}

pt::Tensor WhisperModel::forward(pt::Tensor const& tokens, pt::Tensor const& audioFeatures,
                                 WhisperDecoderKVCache* cache,
                                 std::optional<std::vector<int64_t>> const& positions) const {
    VERIFY(tokens.ndim() == 2);
    int64_t const b = tokens.shape(0), t = tokens.shape(1);
    int64_t const offset = cache ? cache->length : 0;
    VERIFY(offset + t <= m_dims.nTextCtx);
    VERIFY(!cache || cache->blocks.size() == m_decoder_blocks.size());
    int64_t const heads = m_dims.nTextHead;
    double const scale = attention_scale(m_dims.nTextState / heads);

    pt::Module const& embed = *m_decoder->child("token_embedding");
    Tensor x = pt::astype(pt::embedding(embed.param("weight"), tokens), pt::Dtype::f32);
    x = x + pt::astype(pt::slice(m_decoder->param("positionalEmbedding"), 0, offset, offset + t), pt::Dtype::f32);

    Tensor xa = pt::astype(audioFeatures, pt::Dtype::f32);
    for (size_t i = 0; i < m_decoder_blocks.size(); ++i) {
        pt::Module const& block = *m_decoder_blocks[i];
        WhisperResidualAttentionBlockKVCache* bc = cache ? &cache->blocks[i] : nullptr;
        {
            pt::Module const& attn = *block.child("attn");
            Tensor hx = apply(block, "attn_ln", x);
            Tensor q = apply(attn, "query", hx);
            Tensor k = apply(attn, "key", hx);
            Tensor v = apply(attn, "value", hx);
            if (bc) {
                pt::slice_update_(bc->selfKey, k, {0, offset, 0});
                pt::slice_update_(bc->selfValue, v, {0, offset, 0});
                k = pt::slice(bc->selfKey, 1, 0, offset + t);
                v = pt::slice(bc->selfValue, 1, 0, offset + t);
            }
            // A pass over several new tokens is causal; one new token sees every cached key.
            pt::AttentionMask mask = t > 1 ? pt::AttentionMask::causal() : pt::AttentionMask{};
            Tensor o = pt::scaled_dot_product_attention(split_heads(q, heads), split_heads(k, heads),
                                                        split_heads(v, heads), scale, mask);
            x = x + apply(attn, "out", merge_heads(o));
        }
        {
            pt::Module const& attn = *block.child("cross_attn");
            Tensor hx = apply(block, "cross_attn_ln", x);
            Tensor q = apply(attn, "query", hx);
            Tensor k, v;
            if (bc && bc->crossKey.valid()) {
                k = bc->crossKey;
                v = bc->crossValue;
            } else {
                // Stored in the element type: the projections are read once per step by every row.
                k = pt::astype(apply(attn, "key", xa), m_dtype);
                v = pt::astype(apply(attn, "value", xa), m_dtype);
                if (bc) {
                    bc->crossKey = k;
                    bc->crossValue = v;
                }
            }
            if (k.shape(0) != b) {
                k = pt::broadcast_to(k, {b, k.shape(1), k.shape(2)});
                v = pt::broadcast_to(v, {b, v.shape(1), v.shape(2)});
            }
            Tensor o = pt::scaled_dot_product_attention(split_heads(q, heads), split_heads(k, heads),
                                                        split_heads(v, heads), scale);
            x = x + apply(attn, "out", merge_heads(o));
        }
        x = x + mlp(block, x);
    }
    if (cache) cache->length = offset + t;
    if (positions) {
        std::vector<Tensor> rows;
        for (int64_t p : *positions) rows.push_back(pt::slice(x, 1, p, p + 1));
        x = rows.size() == 1 ? rows[0] : pt::concatenate(rows, 1);
    }
    x = apply(*m_decoder, "ln", x);
    return pt::linear(x, embed.param("weight"));
}

std::pair<pt::Tensor, std::vector<pt::Tensor>> WhisperModel::forwardWithCrossQK(pt::Tensor const& tokens,
                                                                                 pt::Tensor const& audioFeatures) const {
    VERIFY(tokens.ndim() == 2 && tokens.shape(1) <= m_dims.nTextCtx);
    int64_t const t = tokens.shape(1);
    int64_t const heads = m_dims.nTextHead;
    double const scale = attention_scale(m_dims.nTextState / heads);
    pt::Module const& embed = *m_decoder->child("token_embedding");
    Tensor x = pt::astype(pt::embedding(embed.param("weight"), tokens), pt::Dtype::f32);
    x = x + pt::astype(pt::slice(m_decoder->param("positionalEmbedding"), 0, 0, t), pt::Dtype::f32);
    Tensor xa = pt::astype(audioFeatures, pt::Dtype::f32);
    std::vector<Tensor> scores;
    for (pt::Module* block : m_decoder_blocks) {
        {
            pt::Module const& attn = *block->child("attn");
            Tensor hx = apply(*block, "attn_ln", x);
            Tensor o = pt::scaled_dot_product_attention(
                split_heads(apply(attn, "query", hx), heads), split_heads(apply(attn, "key", hx), heads),
                split_heads(apply(attn, "value", hx), heads), scale,
                t > 1 ? pt::AttentionMask::causal() : pt::AttentionMask{});
            x = x + apply(attn, "out", merge_heads(o));
        }
        {
            pt::Module const& attn = *block->child("cross_attn");
            Tensor hx = apply(*block, "cross_attn_ln", x);
            auto probe = pt::scaled_dot_product_attention_with_probe(
                split_heads(apply(attn, "query", hx), heads), split_heads(apply(attn, "key", xa), heads),
                split_heads(apply(attn, "value", xa), heads), scale, {}, pt::AttentionProbe::scores);
            x = x + apply(attn, "out", merge_heads(probe.out));
            scores.push_back(probe.probe);
        }
        x = x + mlp(*block, x);
    }
    x = apply(*m_decoder, "ln", x);
    return {pt::linear(x, embed.param("weight")), std::move(scores)};
}

// ---- model-level loops ----------------------------------------------------------------------

std::vector<int64_t> WhisperModel::decode(pt::Tensor const& mel, int64_t maxNewTokens,
                                          std::vector<int64_t> const& prefixTokens, int64_t endToken,
                                          float temperature) const {
    return decodeWithStats(mel, maxNewTokens, prefixTokens, endToken, temperature, std::nullopt, 0, {}).tokens;
}

std::vector<int64_t> WhisperModel::decode(pt::Tensor const& mel, int64_t maxTokens, int64_t startToken,
                                          int64_t endToken, float temperature) const {
    VERIFY(maxTokens >= 1);
    return decode(mel, maxTokens, std::vector<int64_t>{startToken}, endToken, temperature);
}

std::vector<int64_t> WhisperModel::greedyDecode(pt::Tensor const& mel, int64_t maxTokens, int64_t startToken,
                                                int64_t endToken) const {
    return decode(mel, maxTokens, startToken, endToken, 0.0f);
}

WhisperModel::DecodeStats WhisperModel::decodeWithStats(pt::Tensor const& mel, int64_t maxNewTokens,
                                                        std::vector<int64_t> const& prefix, int64_t endToken,
                                                        float temperature, std::optional<int64_t> noSpeechToken,
                                                        int64_t sotIndex,
                                                        std::vector<int64_t> const& suppressedTokens) const {
    VERIFY(maxNewTokens >= 0 && !prefix.empty());
    // Prefix and new tokens must fit the decoder's positional table.
    VERIFY(int64_t(prefix.size()) + maxNewTokens <= m_dims.nTextCtx);
    float const nan = std::numeric_limits<float>::quiet_NaN();
    DecodeStats stats{prefix, nan, nan};
    if (maxNewTokens == 0) return stats;
    Tensor features = encode(mel);
    int64_t const vocab = m_dims.nVocab;
    std::vector<float> mask(size_t(vocab), 0.0f);
    bool masked = false;
    for (int64_t id : suppressedTokens)
        if (id >= 0 && id < vocab) {
            mask[size_t(id)] = -1e10f;
            masked = true;
        }
    WhisperDecoderKVCache cache = makeCache(1);
    std::vector<int64_t> input = prefix;
    int64_t const prefix_len = int64_t(prefix.size());
    double sum = 0;
    int64_t count = 0;
    for (int64_t step = 0; step < maxNewTokens; ++step) {
        std::vector<int64_t> positions{int64_t(input.size()) - 1};
        int64_t ns_pos = std::max<int64_t>(0, std::min(prefix_len - 1, sotIndex));
        bool want_ns = step == 0 && noSpeechToken.has_value();
        if (want_ns) positions.insert(positions.begin(), ns_pos);
        Tensor logits = forward(token_tensor(input, 1), features, &cache, positions);
        std::vector<float> all = logits.to_vector<float>();
        std::vector<float> row(all.end() - vocab, all.end());
        if (want_ns && *noSpeechToken >= 0 && *noSpeechToken < vocab) {
            // The unmasked row, in double on the host.
            std::vector<float> ns_row(all.begin(), all.begin() + vocab);
            double mx = -std::numeric_limits<double>::infinity();
            for (float v : ns_row) mx = std::max(mx, double(v));
            double s = 0;
            for (float v : ns_row) s += std::exp(double(v) - mx);
            stats.noSpeechProb = float(std::exp(double(ns_row[size_t(*noSpeechToken)]) - mx - std::log(s)));
        }
        if (masked)
            for (int64_t i = 0; i < vocab; ++i) row[size_t(i)] += mask[size_t(i)];
        int64_t next = 0;
        Tensor row_t = pt::from_vector(row);
        if (temperature <= 0) next = pt::argmax(row_t).item<int64_t>();
        else next = pt::random::categorical(row_t / double(temperature)).item<int64_t>();
        float lse = pt::logsumexp(row_t, 0).item<float>();
        if (next >= 0 && next < vocab) {
            sum += double(row[size_t(next)] - lse);
            ++count;
        }
        stats.tokens.push_back(next);
        if (next == endToken) break;
        input = {next};
    }
    stats.avgLogprob = count > 0 ? float(sum / double(count + 1)) : nan;
    return stats;
}

WhisperModel::DecodeStats WhisperModel::decodeBestOfWithStats(
    pt::Tensor const& mel, int64_t maxNewTokens, std::vector<int64_t> const& prefix, int64_t endToken,
    float temperature, std::optional<int64_t> noSpeechToken, int64_t sotIndex,
    std::vector<int64_t> const& suppressedTokens, int64_t bestOf, std::optional<float> lengthPenalty) const {
    VERIFY(bestOf >= 1);
    std::optional<DecodeStats> best;
    double best_score = -std::numeric_limits<double>::infinity();
    for (int64_t run = 0; run < bestOf; ++run) {
        DecodeStats s = decodeWithStats(mel, maxNewTokens, prefix, endToken, temperature, noSpeechToken, sotIndex,
                                        suppressedTokens);
        int64_t len = 0;
        for (size_t i = prefix.size(); i < s.tokens.size() && s.tokens[i] != endToken; ++i) ++len;
        double score = (len < 1 || std::isnan(s.avgLogprob)) ? -std::numeric_limits<double>::infinity()
                                                              : double(s.avgLogprob) * double(len + 1);
        double penalty = 0;
        if (!lengthPenalty) penalty = len <= 1 ? 1.0 : double(len);
        else {
            penalty = std::pow((double(len) + 5.0) / 6.0, double(*lengthPenalty));
            if (penalty <= 1e-6) penalty = 1e-6;
        }
        score /= penalty;
        if (score > best_score) {
            best_score = score;
            best = std::move(s);
        }
    }
    if (!best)
        return decodeWithStats(mel, maxNewTokens, prefix, endToken, temperature, noSpeechToken, sotIndex,
                               suppressedTokens);
    return *best;
}

}  // namespace tarnik::whisper
