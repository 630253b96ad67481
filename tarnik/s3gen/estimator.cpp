#include "tarnik/s3gen/estimator.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace tarnik::s3gen {

namespace {

pt::Module const& estimator_sub(pt::Module const& m, std::string const& name) {
    pt::Module* c = m.child(name);
    TENSOR_CHECK(c != nullptr, "missing child module {}", name);
    return *c;
}

template <class M>
M const& sub_as(pt::Module const& m, std::string const& name) {
    return static_cast<M const&>(estimator_sub(m, name));
}

class S3GenMatchaTimestepEmbedding : public pt::Module {
public:
    S3GenMatchaTimestepEmbedding(int64_t in, int64_t dim) {
        add_child("linear_1", std::make_shared<pt::Linear>(in, dim));
        add_child("linear_2", std::make_shared<pt::Linear>(dim, dim));
    }
    pt::Tensor forward(pt::Tensor const& t) const override {
        return estimator_sub(*this, "linear_2")(pt::silu(estimator_sub(*this, "linear_1")(t)));
    }
};

class S3GenMatchaFeedForward : public pt::Module {
public:
    explicit S3GenMatchaFeedForward(int64_t dim) {
        add_child("layers.0", std::make_shared<pt::Linear>(dim, 4 * dim));
        add_child("layers.1", std::make_shared<pt::Linear>(4 * dim, dim));
    }
    pt::Tensor forward(pt::Tensor const& x) const override {
        return estimator_sub(*this, "layers.1")(pt::gelu(estimator_sub(*this, "layers.0")(x)));
    }
};

// A residual block and its transformer stack; the down block adds `downsample`, the up block
// `upsample` (both causal kernel-3 convolutions on the single level).
class S3GenLevelBlock : public pt::Module {
public:
    S3GenLevelBlock(int64_t in, int64_t out, int64_t temb, S3GenEstimatorSizes const& s, char const* resample)
        : m_blocks(s.n_blocks) {
        add_child("resnet_causal", std::make_shared<S3GenCausalResnetBlock1D>(in, out, temb));
        for (int k = 0; k < s.n_blocks; ++k)
            add_child(
                "transformer_blocks." + std::to_string(k),
                std::make_shared<S3GenMatchaBasicTransformerBlock>(out, s.num_heads, s.attention_head_dim));
        if (resample) add_child(resample, std::make_shared<S3GenCausalConv1d>(out, out, 3));
    }
    pt::Tensor run(pt::Tensor const& x, pt::Tensor const& mask, pt::Tensor const& temb,
                   pt::Tensor const& bias) const {
        pt::Tensor h = sub_as<S3GenCausalResnetBlock1D>(*this, "resnet_causal").run(x, mask, temb);
        for (int k = 0; k < m_blocks; ++k)
            h = sub_as<S3GenMatchaBasicTransformerBlock>(*this, "transformer_blocks." + std::to_string(k))
                    .run(h, bias);
        return h;
    }

private:
    int m_blocks;
};

// −ln 10000 in single precision.
constexpr float kNegLn10000 = -9.2103405f;

}  // namespace

pt::Tensor s3gen_sinusoidal_pos_emb(pt::Tensor const& t_in, int64_t dim, double scale) {
    TENSOR_CHECK(dim % 2 == 0, "sinusoidal embedding dimension {} is odd", dim);
    pt::Tensor t = pt::astype(t_in, pt::Dtype::f32);
    if (t.ndim() == 0) t = pt::reshape(t, {1});
    int64_t half = dim / 2;
    std::vector<float> f(static_cast<size_t>(half));
    float step = kNegLn10000 / float(half - 1);
    for (int64_t k = 0; k < half; ++k) f[size_t(k)] = std::exp(float(k) * step);
    pt::Tensor e = pt::expand_dims(t * scale, 1) * pt::expand_dims(pt::from_vector(f), 0);
    return pt::concatenate({pt::sin(e), pt::cos(e)}, 1);
}

S3GenCausalConv1d::S3GenCausalConv1d(int64_t in, int64_t out, int kernel) : m_pad(kernel - 1) {
    add_child("conv", std::make_shared<pt::Conv1d>(in, out, kernel));
}

pt::Tensor S3GenCausalConv1d::forward(pt::Tensor const& x) const {
    return estimator_sub(*this, "conv")(pt::pad_axis(x, 1, m_pad, 0));
}

S3GenCausalBlock1D::S3GenCausalBlock1D(int64_t in, int64_t out) {
    add_child("conv", std::make_shared<S3GenCausalConv1d>(in, out, 3));
    add_child("norm", std::make_shared<pt::LayerNorm>(out, 1e-5));
}

pt::Tensor S3GenCausalBlock1D::run(pt::Tensor const& x, pt::Tensor const& mask) const {
    pt::Tensor h = estimator_sub(*this, "norm")(estimator_sub(*this, "conv")(x * mask));
    return pt::mish(h) * mask;
}

S3GenCausalResnetBlock1D::S3GenCausalResnetBlock1D(int64_t in, int64_t out, int64_t time_emb_dim) {
    add_child("mlp_linear", std::make_shared<pt::Linear>(time_emb_dim, out));
    add_child("block1", std::make_shared<S3GenCausalBlock1D>(in, out));
    add_child("block2", std::make_shared<S3GenCausalBlock1D>(out, out));
    add_child("res_conv", std::make_shared<pt::Conv1d>(in, out, 1));
}

pt::Tensor S3GenCausalResnetBlock1D::run(pt::Tensor const& x, pt::Tensor const& mask,
                                         pt::Tensor const& temb) const {
    pt::Tensor h = sub_as<S3GenCausalBlock1D>(*this, "block1").run(x, mask);
    h = h + pt::expand_dims(estimator_sub(*this, "mlp_linear")(pt::mish(temb)), 1);
    h = sub_as<S3GenCausalBlock1D>(*this, "block2").run(h, mask);
    return h + estimator_sub(*this, "res_conv")(x * mask);
}

S3GenMatchaDiffusersAttention::S3GenMatchaDiffusersAttention(int64_t dim, int heads, int dim_head)
    : m_heads(heads), m_dim_head(dim_head) {
    int64_t inner = int64_t(heads) * dim_head;
    add_child("query_proj", std::make_shared<pt::Linear>(dim, inner, false));
    add_child("key_proj", std::make_shared<pt::Linear>(dim, inner, false));
    add_child("value_proj", std::make_shared<pt::Linear>(dim, inner, false));
    add_child("out_proj", std::make_shared<pt::Linear>(inner, dim));
}

pt::Tensor S3GenMatchaDiffusersAttention::run(pt::Tensor const& x, pt::Tensor const& bias) const {
    int64_t B = x.shape(0), T = x.shape(1);
    auto split = [&](char const* name) {
        return pt::transpose(pt::reshape(estimator_sub(*this, name)(x), {B, T, m_heads, m_dim_head}), {0, 2, 1, 3});
    };
    pt::Tensor q = split("query_proj"), k = split("key_proj"), v = split("value_proj");
    double scale = double(1.0f / std::sqrt(float(m_dim_head)));
    pt::AttentionMask mask;
    if (bias.valid()) mask = pt::AttentionMask::from(pt::expand_dims(bias, 1));
    pt::Tensor out = pt::scaled_dot_product_attention(q, k, v, scale, mask);
    out =
        pt::reshape(pt::contiguous(pt::transpose(out, {0, 2, 1, 3})), {B, T, int64_t(m_heads) * m_dim_head});
    return estimator_sub(*this, "out_proj")(out);
}

S3GenMatchaBasicTransformerBlock::S3GenMatchaBasicTransformerBlock(int64_t dim, int heads, int dim_head) {
    add_child("norm1", std::make_shared<pt::LayerNorm>(dim, 1e-5));
    add_child("attn", std::make_shared<S3GenMatchaDiffusersAttention>(dim, heads, dim_head));
    add_child("norm3", std::make_shared<pt::LayerNorm>(dim, 1e-5));
    add_child("ff", std::make_shared<S3GenMatchaFeedForward>(dim));
}

pt::Tensor S3GenMatchaBasicTransformerBlock::run(pt::Tensor const& x, pt::Tensor const& bias) const {
    pt::Tensor h = x + sub_as<S3GenMatchaDiffusersAttention>(*this, "attn").run(estimator_sub(*this, "norm1")(x), bias);
    return h + estimator_sub(*this, "ff")(estimator_sub(*this, "norm3")(h));
}

S3GenConditionalDecoder::S3GenConditionalDecoder(S3GenEstimatorSizes const& s, int64_t mel_bins)
    : m_sizes(s), m_in_channels(4 * mel_bins) {
    int64_t C = s.channels, temb = 4 * C;
    add_child("time_mlp", std::make_shared<S3GenMatchaTimestepEmbedding>(m_in_channels, temb));
    add_child("down_blocks.0", std::make_shared<S3GenLevelBlock>(m_in_channels, C, temb, s, "downsample"));
    for (int m = 0; m < s.num_mid_blocks; ++m)
        add_child("mid_blocks." + std::to_string(m),
                  std::make_shared<S3GenLevelBlock>(C, C, temb, s, nullptr));
    add_child("up_blocks.0", std::make_shared<S3GenLevelBlock>(2 * C, C, temb, s, "upsample"));
    add_child("final_block_causal", std::make_shared<S3GenCausalBlock1D>(C, C));
    add_child("final_proj", std::make_shared<pt::Conv1d>(C, mel_bins, 1));
}

pt::Tensor S3GenConditionalDecoder::run(pt::Tensor const& x, pt::Tensor const& mask_bct, pt::Tensor const& mu,
                                        pt::Tensor const& t, pt::Tensor const& spks,
                                        pt::Tensor const& cond) const {
    int64_t B = x.shape(0), T = x.shape(2);
    pt::Tensor temb = estimator_sub(*this, "time_mlp")(s3gen_sinusoidal_pos_emb(t, m_in_channels, 1000.0));
    pt::Tensor spk = pt::broadcast_to(pt::expand_dims(spks, 2), {B, spks.shape(1), T});
    pt::Tensor h = pt::contiguous(pt::swapaxes(pt::concatenate({x, mu, spk, cond}, 1), 1, 2));  // [B, T, 320]
    pt::Tensor mask = pt::swapaxes(mask_bct, 1, 2);                                             // [B, T, 1]
    // Keys outside the mask get −1e10 before the softmax; with every frame valid the bias is zero
    // and the attention runs without one.
    pt::Tensor bias;
    if (!pt::all(pt::not_equal(mask_bct, pt::scalar(0.0))).item<bool>()) {
        pt::Tensor allowed = pt::astype(pt::not_equal(mask_bct, pt::scalar(0.0)), h.dtype());  // [B, 1, T]
        bias = pt::broadcast_to((1.0 - allowed) * -1.0e10, {B, T, T});
    }
    auto const& down = sub_as<S3GenLevelBlock>(*this, "down_blocks.0");
    h = down.run(h, mask, temb, bias);
    pt::Tensor skip = h;
    h = estimator_sub(down, "downsample")(h * mask);
    for (int m = 0; m < m_sizes.num_mid_blocks; ++m)
        h = sub_as<S3GenLevelBlock>(*this, "mid_blocks." + std::to_string(m)).run(h, mask, temb, bias);
    auto const& up = sub_as<S3GenLevelBlock>(*this, "up_blocks.0");
    h = pt::concatenate({pt::slice(h, 1, 0, skip.shape(1)), skip}, 2);
    h = up.run(h, mask, temb, bias);
    h = estimator_sub(up, "upsample")(h * mask);
    h = sub_as<S3GenCausalBlock1D>(*this, "final_block_causal").run(h, mask);
    pt::Tensor out = estimator_sub(*this, "final_proj")(h * mask) * mask;
    return pt::contiguous(pt::swapaxes(out, 1, 2));
}

}  // namespace tarnik::s3gen
