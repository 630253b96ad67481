#pragma once

// The flow's velocity estimator: a one-level causal 1-D U-Net over time whose residual blocks are
// conditioned on a sinusoidal time embedding and followed by transformer blocks. Built causal with
// a single level, so the frame rate never changes. Inside, activations are channels-last
// [B, T, C]; the public call takes and returns [B, C, T].

#include "platform/tensor/module.h"
#include "tarnik/s3gen/sizes.h"

namespace tarnik::s3gen {

namespace pt = platform::tensor;

// sin(e) then cos(e) for e = (scale · t) · exp(k · −ln 10000 / (dim/2 − 1)): t [B] (or a scalar)
// -> [B, dim].
pt::Tensor s3gen_sinusoidal_pos_emb(pt::Tensor const& t, int64_t dim, double scale);

// Kernel-3 convolution seeing frames i − 2 … i.
class S3GenCausalConv1d : public pt::Module {
public:
    S3GenCausalConv1d(int64_t in, int64_t out, int kernel);
    pt::Tensor forward(pt::Tensor const& x) const override;

private:
    int m_pad;
};

class S3GenCausalBlock1D : public pt::Module {
public:
    S3GenCausalBlock1D(int64_t in, int64_t out);
    pt::Tensor run(pt::Tensor const& x, pt::Tensor const& mask) const;
};

class S3GenCausalResnetBlock1D : public pt::Module {
public:
    S3GenCausalResnetBlock1D(int64_t in, int64_t out, int64_t time_emb_dim);
    pt::Tensor run(pt::Tensor const& x, pt::Tensor const& mask, pt::Tensor const& temb) const;
};

class S3GenMatchaDiffusersAttention : public pt::Module {
public:
    S3GenMatchaDiffusersAttention(int64_t dim, int heads, int dim_head);
    // x [B, T, dim]; bias [B, T, T] additive (−1e10 at invalid keys), or null when every frame is valid.
    pt::Tensor run(pt::Tensor const& x, pt::Tensor const& bias) const;

private:
    int m_heads, m_dim_head;
};

class S3GenMatchaBasicTransformerBlock : public pt::Module {
public:
    S3GenMatchaBasicTransformerBlock(int64_t dim, int heads, int dim_head);
    pt::Tensor run(pt::Tensor const& x, pt::Tensor const& bias) const;
};

class S3GenConditionalDecoder : public pt::Module {
public:
    S3GenConditionalDecoder(S3GenEstimatorSizes const& sizes, int64_t mel_bins);
    // x, mu, cond [B, 80, T], mask [B, 1, T], t [B] (or a scalar), spks [B, 80] -> velocity [B, 80, T].
    pt::Tensor run(pt::Tensor const& x, pt::Tensor const& mask, pt::Tensor const& mu, pt::Tensor const& t,
                   pt::Tensor const& spks, pt::Tensor const& cond) const;

private:
    S3GenEstimatorSizes m_sizes;
    int64_t m_in_channels;
};

}  // namespace tarnik::s3gen
