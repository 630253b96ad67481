#pragma once

// The upsampling conformer encoder of the flow model: a conformer stack at the token rate, a
// nearest-neighbour upsampler with a causal convolution, and a second stack at the mel rate. Both
// stacks use relative-position self-attention. Sequences are [B, T, C].

#include <memory>
#include <utility>

#include "platform/tensor/module.h"
#include "tarnik/s3gen/sizes.h"

namespace tarnik::s3gen {

namespace pt = platform::tensor;

// [B, max_len] bool, true at padding (frame index >= the item's length). max_len <= 0 takes the
// longest length.
pt::Tensor s3gen_transformer_make_pad_mask(pt::Tensor const& lengths, int64_t max_len);

// For x [b, h, t1, 2·t1 − 1]: entry (i, j) of the result [b, h, t1, t1] is the score of relative
// position i − j (column t1 − 1 − i + j of x).
pt::Tensor rel_shift(pt::Tensor const& x);

// The relative positional table for T frames: [1, 2T − 1, d], row r for relative position T − 1 − r.
pt::Tensor s3gen_rel_positional_rows(int64_t frames, int64_t d_model);

// Linear, LayerNorm, then the scale by sqrt(d); returns (x, pos_emb).
class S3GenTransformerLinearNoSubsampling : public pt::Module {
public:
    S3GenTransformerLinearNoSubsampling(int64_t in, int64_t out);
    std::pair<pt::Tensor, pt::Tensor> run(pt::Tensor const& x) const;

private:
    int64_t m_out;
};

class S3GenTransformerRelPosMultiHeadedAttn : public pt::Module {
public:
    S3GenTransformerRelPosMultiHeadedAttn(int heads, int64_t size);
    // x [B, T, C], mask [B, 1, T] bool (true = attend), pos_emb [1, 2T − 1, C].
    pt::Tensor run(pt::Tensor const& x, pt::Tensor const& mask, pt::Tensor const& pos_emb) const;

private:
    int m_heads;
    int64_t m_d_k;
};

class S3GenTransformerPositionwiseFeedForward : public pt::Module {
public:
    S3GenTransformerPositionwiseFeedForward(int64_t size, int64_t hidden);
    pt::Tensor forward(pt::Tensor const& x) const override;
};

// Pre-norm layer: x + attention(LayerNorm(x)), then x + feed-forward(LayerNorm(x)).
class S3GenTransformerConformerEncoderLayer : public pt::Module {
public:
    S3GenTransformerConformerEncoderLayer(int heads, int64_t size, int64_t hidden);
    pt::Tensor run(pt::Tensor const& x, pt::Tensor const& mask, pt::Tensor const& pos_emb) const;
};

// Residual look-ahead: frame t sees frames t … t + len in the first convolution.
class S3GenTransformerPreLookaheadLayer : public pt::Module {
public:
    S3GenTransformerPreLookaheadLayer(int64_t channels, int pre_lookahead_len);
    pt::Tensor forward(pt::Tensor const& x) const override;

private:
    int m_len;
};

// [B, T, C] -> [B, stride·T, C]: frames repeated, then a causal kernel-(2·stride + 1) convolution.
class S3GenTransformerUpsample1D : public pt::Module {
public:
    S3GenTransformerUpsample1D(int64_t channels, int stride);
    pt::Tensor forward(pt::Tensor const& x) const override;
    int stride() const { return m_stride; }

private:
    int m_stride;
};

class S3GenTransformerUpsampleConformerEncoder : public pt::Module {
public:
    explicit S3GenTransformerUpsampleConformerEncoder(S3GenEncoderSizes const& sizes);
    // xs [B, T, input_size], xs_lens [B] int32 -> (xs [B, 2T, output_size], masks [B, 1, 2T] bool).
    std::pair<pt::Tensor, pt::Tensor> run(pt::Tensor const& xs, pt::Tensor const& xs_lens) const;
    int64_t output_size() const { return m_sizes.output_size; }

private:
    S3GenEncoderSizes m_sizes;
};

}  // namespace tarnik::s3gen
