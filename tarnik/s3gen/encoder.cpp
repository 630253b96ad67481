#include "tarnik/s3gen/encoder.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace tarnik::s3gen {

namespace {

pt::Module const& encoder_sub(pt::Module const& m, char const* name) {
    pt::Module* c = m.child(name);
    TENSOR_CHECK(c != nullptr, "missing child module {}", name);
    return *c;
}

// Single-precision ln(10000), as the tables are built.
constexpr float kLn10000 = 9.2103405f;

}  // namespace

pt::Tensor s3gen_transformer_make_pad_mask(pt::Tensor const& lengths, int64_t max_len) {
    pt::Tensor lens = pt::astype(lengths, pt::Dtype::i32);
    if (max_len <= 0) max_len = lens.size() == 0 ? 0 : pt::max(lens).item<int64_t>();
    pt::Tensor idx = pt::expand_dims(pt::arange(max_len), 0);  // [1, T]
    return pt::greater_equal(idx, pt::expand_dims(lens, 1));   // [B, T]
}

pt::Tensor rel_shift(pt::Tensor const& x) {
    int64_t b = x.shape(0), h = x.shape(1), t1 = x.shape(2), n = x.shape(3);
    pt::Tensor padded = pt::pad_axis(x, 3, 1, 0);  // [b, h, t1, n + 1]
    pt::Tensor r = pt::reshape(pt::contiguous(padded), {b, h, n + 1, t1});
    r = pt::contiguous(pt::slice(r, 2, 1, n + 1));  // [b, h, n, t1]
    r = pt::reshape(r, {b, h, t1, n});
    return pt::contiguous(pt::slice(r, 3, 0, n / 2 + 1));
}

pt::Tensor s3gen_rel_positional_rows(int64_t frames, int64_t d_model) {
    int64_t rows = 2 * frames - 1;
    std::vector<float> out(static_cast<size_t>(rows * d_model));
    std::vector<float> div(static_cast<size_t>(d_model / 2));
    float const step = -kLn10000 / float(d_model);
    for (int64_t k = 0; k < d_model / 2; ++k) div[size_t(k)] = std::exp(float(2 * k) * step);
    for (int64_t r = 0; r < rows; ++r) {
        float p = float(frames - 1 - r);
        float* row = out.data() + r * d_model;
        for (int64_t k = 0; k < d_model / 2; ++k) {
            float a = p * div[size_t(k)];
            row[2 * k] = std::sin(a);
            row[2 * k + 1] = std::cos(a);
        }
    }
    return pt::from_vector(out, {1, rows, d_model});
}

S3GenTransformerLinearNoSubsampling::S3GenTransformerLinearNoSubsampling(int64_t in, int64_t out)
    : m_out(out) {
    add_child("linear", std::make_shared<pt::Linear>(in, out));
    add_child("norm", std::make_shared<pt::LayerNorm>(out, 1e-5));
}

std::pair<pt::Tensor, pt::Tensor> S3GenTransformerLinearNoSubsampling::run(pt::Tensor const& x) const {
    pt::Tensor y = encoder_sub(*this, "norm")(encoder_sub(*this, "linear")(x));
    y = y * double(std::sqrt(float(m_out)));
    return {y, s3gen_rel_positional_rows(x.shape(1), m_out)};
}

S3GenTransformerRelPosMultiHeadedAttn::S3GenTransformerRelPosMultiHeadedAttn(int heads, int64_t size)
    : m_heads(heads), m_d_k(size / heads) {
    TENSOR_CHECK(size % heads == 0, "attention width {} is not a multiple of {} heads", size, heads);
    add_child("linear_q", std::make_shared<pt::Linear>(size, size));
    add_child("linear_k", std::make_shared<pt::Linear>(size, size));
    add_child("linear_v", std::make_shared<pt::Linear>(size, size));
    add_child("linear_out", std::make_shared<pt::Linear>(size, size));
    add_child("linear_pos", std::make_shared<pt::Linear>(size, size, false));
    add_parameter("pos_bias_u", pt::zeros({heads, m_d_k}));
    add_parameter("pos_bias_v", pt::zeros({heads, m_d_k}));
}

pt::Tensor S3GenTransformerRelPosMultiHeadedAttn::run(pt::Tensor const& x, pt::Tensor const& mask,
                                                      pt::Tensor const& pos_emb) const {
    int64_t B = x.shape(0), T = x.shape(1);
    auto heads = [&](pt::Tensor const& t, int64_t batch, int64_t len) {
        return pt::reshape(t, {batch, len, m_heads, m_d_k});
    };
    pt::Tensor q = heads(encoder_sub(*this, "linear_q")(x), B, T);                               // [B, T, h, dk]
    pt::Tensor k = pt::transpose(heads(encoder_sub(*this, "linear_k")(x), B, T), {0, 2, 1, 3});  // [B, h, T, dk]
    pt::Tensor v = pt::transpose(heads(encoder_sub(*this, "linear_v")(x), B, T), {0, 2, 1, 3});
    int64_t P = pos_emb.shape(1);
    pt::Tensor p =
        pt::transpose(heads(encoder_sub(*this, "linear_pos")(pos_emb), 1, P), {0, 2, 1, 3});  // [1, h, P, dk]
    pt::Tensor q_u = pt::transpose(q + param("pos_bias_u"), {0, 2, 1, 3});
    pt::Tensor q_v = pt::transpose(q + param("pos_bias_v"), {0, 2, 1, 3});
    pt::Tensor ac = pt::matmul(q_u, pt::swapaxes(k, 2, 3));  // [B, h, T, T]
    pt::Tensor bd = pt::matmul(q_v, pt::swapaxes(p, 2, 3));  // [B, h, T, P]
    if (bd.shape() != ac.shape()) bd = rel_shift(bd);
    pt::Tensor scores = (ac + bd) * (1.0 / std::sqrt(double(m_d_k)));
    pt::Tensor m = pt::expand_dims(mask, 1);  // [B, 1, 1, T]
    pt::Tensor blocked = pt::logical_not(m);
    scores = pt::where(blocked, -INFINITY, scores);
    pt::Tensor w = pt::where(blocked, 0.0, pt::softmax(scores, -1));
    pt::Tensor out = pt::matmul(w, v);  // [B, h, T, dk]
    out = pt::reshape(pt::contiguous(pt::transpose(out, {0, 2, 1, 3})), {B, T, m_heads * m_d_k});
    return encoder_sub(*this, "linear_out")(out);
}

S3GenTransformerPositionwiseFeedForward::S3GenTransformerPositionwiseFeedForward(int64_t size,
                                                                                 int64_t hidden) {
    add_child("w_1", std::make_shared<pt::Linear>(size, hidden));
    add_child("w_2", std::make_shared<pt::Linear>(hidden, size));
}

pt::Tensor S3GenTransformerPositionwiseFeedForward::forward(pt::Tensor const& x) const {
    return encoder_sub(*this, "w_2")(pt::silu(encoder_sub(*this, "w_1")(x)));
}

S3GenTransformerConformerEncoderLayer::S3GenTransformerConformerEncoderLayer(int heads, int64_t size,
                                                                             int64_t hidden) {
    add_child("self_attn", std::make_shared<S3GenTransformerRelPosMultiHeadedAttn>(heads, size));
    add_child("feed_forward", std::make_shared<S3GenTransformerPositionwiseFeedForward>(size, hidden));
    add_child("norm_mha", std::make_shared<pt::LayerNorm>(size, 1e-12));
    add_child("norm_ff", std::make_shared<pt::LayerNorm>(size, 1e-12));
}

pt::Tensor S3GenTransformerConformerEncoderLayer::run(pt::Tensor const& x, pt::Tensor const& mask,
                                                      pt::Tensor const& pos_emb) const {
    auto const& attn = static_cast<S3GenTransformerRelPosMultiHeadedAttn const&>(encoder_sub(*this, "self_attn"));
    pt::Tensor h = x + attn.run(encoder_sub(*this, "norm_mha")(x), mask, pos_emb);
    return h + encoder_sub(*this, "feed_forward")(encoder_sub(*this, "norm_ff")(h));
}

S3GenTransformerPreLookaheadLayer::S3GenTransformerPreLookaheadLayer(int64_t channels, int pre_lookahead_len)
    : m_len(pre_lookahead_len) {
    add_child("conv1", std::make_shared<pt::Conv1d>(channels, channels, pre_lookahead_len + 1));
    add_child("conv2", std::make_shared<pt::Conv1d>(channels, channels, 3));
}

pt::Tensor S3GenTransformerPreLookaheadLayer::forward(pt::Tensor const& x) const {
    pt::Tensor h = encoder_sub(*this, "conv1")(pt::pad_axis(x, 1, 0, m_len));
    h = pt::leaky_relu(h, 0.01);
    h = encoder_sub(*this, "conv2")(pt::pad_axis(h, 1, 2, 0));
    return h + x;
}

S3GenTransformerUpsample1D::S3GenTransformerUpsample1D(int64_t channels, int stride) : m_stride(stride) {
    add_child("conv", std::make_shared<pt::Conv1d>(channels, channels, 2 * stride + 1));
}

pt::Tensor S3GenTransformerUpsample1D::forward(pt::Tensor const& x) const {
    pt::Tensor up = pt::repeat(x, m_stride, 1);
    return encoder_sub(*this, "conv")(pt::pad_axis(up, 1, 2 * m_stride, 0));
}

S3GenTransformerUpsampleConformerEncoder::S3GenTransformerUpsampleConformerEncoder(S3GenEncoderSizes const& s)
    : m_sizes(s) {
    add_child("embed", std::make_shared<S3GenTransformerLinearNoSubsampling>(s.input_size, s.output_size));
    add_child("pre_lookahead_layer",
              std::make_shared<S3GenTransformerPreLookaheadLayer>(s.output_size, s.pre_lookahead_len));
    for (int i = 0; i < 6; ++i)
        add_child("encoders_" + std::to_string(i), std::make_shared<S3GenTransformerConformerEncoderLayer>(
                                                       s.attention_heads, s.output_size, s.linear_units));
    add_child("up_layer", std::make_shared<S3GenTransformerUpsample1D>(s.output_size, s.upsample_stride));
    add_child("up_embed",
              std::make_shared<S3GenTransformerLinearNoSubsampling>(s.output_size, s.output_size));
    for (int i = 0; i < 4; ++i)
        add_child("up_encoders_" + std::to_string(i), std::make_shared<S3GenTransformerConformerEncoderLayer>(
                                                          s.attention_heads, s.output_size, s.linear_units));
    add_child("after_norm", std::make_shared<pt::LayerNorm>(s.output_size, 1e-5));
}

namespace {

// Valid-frame mask [B, 1, T] with rows of an empty item opened, so its softmax stays finite.
pt::Tensor attention_mask(pt::Tensor const& lens, int64_t T) {
    pt::Tensor valid = pt::logical_not(s3gen_transformer_make_pad_mask(lens, T));           // [B, T]
    pt::Tensor empty_row = pt::expand_dims(pt::logical_not(pt::any(valid, {1}, true)), 1);  // [B, 1, 1]
    return pt::logical_or(pt::expand_dims(valid, 1), empty_row);
}

}  // namespace

std::pair<pt::Tensor, pt::Tensor> S3GenTransformerUpsampleConformerEncoder::run(
    pt::Tensor const& xs_in, pt::Tensor const& xs_lens) const {
    int64_t T = xs_in.shape(1);
    pt::Tensor lens = pt::astype(xs_lens, pt::Dtype::i32);
    auto const& embed = static_cast<S3GenTransformerLinearNoSubsampling const&>(encoder_sub(*this, "embed"));
    auto [xs, pos_emb] = embed.run(xs_in);
    pt::Tensor chunk = attention_mask(lens, T);
    xs = encoder_sub(*this, "pre_lookahead_layer")(xs);
    for (int i = 0; i < 6; ++i) {
        auto const& layer = static_cast<S3GenTransformerConformerEncoderLayer const&>(
            encoder_sub(*this, ("encoders_" + std::to_string(i)).c_str()));
        xs = layer.run(xs, chunk, pos_emb);
    }
    auto const& up = static_cast<S3GenTransformerUpsample1D const&>(encoder_sub(*this, "up_layer"));
    xs = up(xs);
    pt::Tensor lens2 = lens * double(up.stride());
    int64_t T2 = T * up.stride();
    pt::Tensor masks = pt::expand_dims(pt::logical_not(s3gen_transformer_make_pad_mask(lens2, T2)), 1);
    auto const& up_embed = static_cast<S3GenTransformerLinearNoSubsampling const&>(encoder_sub(*this, "up_embed"));
    auto [xs2, pos_emb2] = up_embed.run(xs);
    pt::Tensor chunk2 = attention_mask(lens2, T2);
    for (int i = 0; i < 4; ++i) {
        auto const& layer = static_cast<S3GenTransformerConformerEncoderLayer const&>(
            encoder_sub(*this, ("up_encoders_" + std::to_string(i)).c_str()));
        xs2 = layer.run(xs2, chunk2, pos_emb2);
    }
    return {encoder_sub(*this, "after_norm")(xs2), masks};
}

}  // namespace tarnik::s3gen
