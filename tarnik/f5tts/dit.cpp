#include "tarnik/f5tts/dit.h"

#include <cmath>
#include <optional>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace tarnik::f5tts {

namespace tn = platform::tensor;
using platform::fail;
using platform::Result;
using tn::Shape;
using tn::Tensor;

namespace {

constexpr double kNormEps = 1e-6;
constexpr double kGrnEps = 1e-6;
constexpr double kRopeBase = 10000.0;
constexpr double kTimeScale = 1000.0;
constexpr int kTextConvKernel = 7;
constexpr int kPosConvKernel = 31;
constexpr int kPosConvGroups = 16;

// Tensors by the network's names through the layout's key map.
struct Reader {
    vocos::Checkpoint const& checkpoint;
    LayoutMap const& map;
    std::string const& folder;

    std::optional<std::string> key_of(std::string const& name) const {
        for (std::string const& k : file_keys(map, name))
            if (checkpoint.has(k)) return k;
        return std::nullopt;
    }
    std::optional<Shape> shape(std::string const& name) const {
        auto k = key_of(name);
        if (!k) return std::nullopt;
        return checkpoint.contents().entries.at(*k).shape;
    }
    Result<Tensor> tensor(std::string const& name, Shape const& shape) const {
        return checkpoint.tensor(key_of(name).value_or(file_keys(map, name).front()), shape);
    }
    Result<Tensor> conv(std::string const& name, int64_t out, int64_t in, int64_t kernel) const {
        return checkpoint.conv1d_weight(key_of(name).value_or(file_keys(map, name).front()), out, in, kernel,
                                        map.conv_order);
    }
    std::unexpected<std::string> missing(std::string const& name) const {
        return fail("F5-TTS model folder {}: tensor \"{}\" is missing", folder, file_keys(map, name).front());
    }
    std::unexpected<std::string> bad_size(std::string const& what, int64_t value) const {
        return fail("F5-TTS model folder {}: {} of {} is outside what this runtime accepts", folder, what, value);
    }
};

Tensor modulate(Tensor const& x, Tensor const& shift, Tensor const& scale) {
    Tensor n = tn::layer_norm(x, std::nullopt, std::nullopt, kNormEps);
    return n * (scale + 1.0) + shift;
}

// Chunk `index` of `count` equal parts of e [1, count * dim], as [1, 1, dim].
Tensor chunk(Tensor const& e, int64_t count, int64_t index) {
    int64_t const dim = e.shape(1) / count;
    return tn::reshape(tn::slice(e, 1, index * dim, (index + 1) * dim), {1, 1, dim});
}

Tensor conv(Tensor const& x, Tensor const& w, Tensor const& b, int padding, int groups) {
    return tn::add(tn::conv1d(x, w, 1, padding, 1, groups), b);
}

}  // namespace

Result<DiT> DiT::load(vocos::Checkpoint const& checkpoint, LayoutMap const& map, std::string const& folder) {
    Reader const r{checkpoint, map, folder};
    DiT d;
    DiTConfig& c = d.m_config;
    std::string const time1 = "transformer.time_embed.time_mlp.0.weight";
    auto time_shape = r.shape(time1);
    if (!time_shape) return r.missing(time1);
    if (time_shape->size() != 2) return std::unexpected(r.tensor(time1, {1024, kTimeFreqDim}).error());
    c.dim = (*time_shape)[0];
    if (c.dim < kHeadDim || c.dim > 4096 || c.dim % kHeadDim != 0 || c.dim % kPosConvGroups != 0)
        return r.bad_size("the width", c.dim);
    c.heads = c.dim / kHeadDim;
    for (c.depth = 0; r.shape("transformer.transformer_blocks." + std::to_string(c.depth) + ".attn_norm.linear.weight");)
        ++c.depth;
    if (c.depth < 1 || c.depth > 64) return r.bad_size("the depth", c.depth);
    std::string const table = "transformer.text_embed.text_embed.weight";
    auto table_shape = r.shape(table);
    if (!table_shape) return r.missing(table);
    if (table_shape->size() != 2) return std::unexpected(r.tensor(table, {1, 512}).error());
    c.text_tokens = (*table_shape)[0];
    c.text_dim = (*table_shape)[1];
    if (c.text_tokens < 2 || c.text_tokens > (1 << 20)) return r.bad_size("the character table", c.text_tokens);
    if (c.text_dim < 2 || c.text_dim > 4096 || c.text_dim % 2 != 0) return r.bad_size("the text width", c.text_dim);
    for (c.conv_layers = 0;
         r.shape("transformer.text_embed.text_blocks." + std::to_string(c.conv_layers) + ".dwconv.bias");)
        ++c.conv_layers;
    if (c.conv_layers > 16) return r.bad_size("the number of text blocks", c.conv_layers);
    std::string const ff1 = "transformer.transformer_blocks.0.ff.ff.0.0.weight";
    auto ff_shape = r.shape(ff1);
    if (!ff_shape) return r.missing(ff1);
    c.ff_dim = ff_shape->empty() ? 0 : (*ff_shape)[0];
    if (c.ff_dim < 1 || c.ff_dim > 32768) return r.bad_size("the feed-forward width", c.ff_dim);
    c.mel_dim = 100;

    d.m_time1_weight = TRY(r.tensor(time1, {c.dim, kTimeFreqDim}));
    d.m_time1_bias = TRY(r.tensor("transformer.time_embed.time_mlp.0.bias", {c.dim}));
    d.m_time2_weight = TRY(r.tensor("transformer.time_embed.time_mlp.2.weight", {c.dim, c.dim}));
    d.m_time2_bias = TRY(r.tensor("transformer.time_embed.time_mlp.2.bias", {c.dim}));
    d.m_text_table = TRY(r.tensor(table, {c.text_tokens, c.text_dim}));
    int64_t const text_ff = 2 * c.text_dim;
    for (int64_t i = 0; i < c.conv_layers; ++i) {
        std::string const p = "transformer.text_embed.text_blocks." + std::to_string(i) + ".";
        TextBlock b;
        b.dw_weight = TRY(r.conv(p + "dwconv.weight", c.text_dim, 1, kTextConvKernel));
        b.dw_bias = TRY(r.tensor(p + "dwconv.bias", {c.text_dim}));
        b.norm_weight = TRY(r.tensor(p + "norm.weight", {c.text_dim}));
        b.norm_bias = TRY(r.tensor(p + "norm.bias", {c.text_dim}));
        b.pw1_weight = TRY(r.tensor(p + "pwconv1.weight", {text_ff, c.text_dim}));
        b.pw1_bias = TRY(r.tensor(p + "pwconv1.bias", {text_ff}));
        b.grn_gamma = TRY(r.tensor(p + "grn.gamma", {1, 1, text_ff}));
        b.grn_beta = TRY(r.tensor(p + "grn.beta", {1, 1, text_ff}));
        b.pw2_weight = TRY(r.tensor(p + "pwconv2.weight", {c.text_dim, text_ff}));
        b.pw2_bias = TRY(r.tensor(p + "pwconv2.bias", {c.text_dim}));
        d.m_text_blocks.push_back(std::move(b));
    }
    d.m_proj_weight = TRY(r.tensor("transformer.input_embed.proj.weight", {c.dim, 2 * c.mel_dim + c.text_dim}));
    d.m_proj_bias = TRY(r.tensor("transformer.input_embed.proj.bias", {c.dim}));
    int64_t const group_in = c.dim / kPosConvGroups;
    d.m_pos1_weight = TRY(r.conv("transformer.input_embed.conv_pos_embed.conv1d.0.weight", c.dim, group_in, kPosConvKernel));
    d.m_pos1_bias = TRY(r.tensor("transformer.input_embed.conv_pos_embed.conv1d.0.bias", {c.dim}));
    d.m_pos2_weight = TRY(r.conv("transformer.input_embed.conv_pos_embed.conv1d.2.weight", c.dim, group_in, kPosConvKernel));
    d.m_pos2_bias = TRY(r.tensor("transformer.input_embed.conv_pos_embed.conv1d.2.bias", {c.dim}));
    for (int64_t i = 0; i < c.depth; ++i) {
        std::string const p = "transformer.transformer_blocks." + std::to_string(i) + ".";
        Block b;
        b.ada_weight = TRY(r.tensor(p + "attn_norm.linear.weight", {6 * c.dim, c.dim}));
        b.ada_bias = TRY(r.tensor(p + "attn_norm.linear.bias", {6 * c.dim}));
        b.q_weight = TRY(r.tensor(p + "attn.to_q.weight", {c.dim, c.dim}));
        b.q_bias = TRY(r.tensor(p + "attn.to_q.bias", {c.dim}));
        b.k_weight = TRY(r.tensor(p + "attn.to_k.weight", {c.dim, c.dim}));
        b.k_bias = TRY(r.tensor(p + "attn.to_k.bias", {c.dim}));
        b.v_weight = TRY(r.tensor(p + "attn.to_v.weight", {c.dim, c.dim}));
        b.v_bias = TRY(r.tensor(p + "attn.to_v.bias", {c.dim}));
        b.out_weight = TRY(r.tensor(p + "attn.to_out.0.weight", {c.dim, c.dim}));
        b.out_bias = TRY(r.tensor(p + "attn.to_out.0.bias", {c.dim}));
        b.ff1_weight = TRY(r.tensor(p + "ff.ff.0.0.weight", {c.ff_dim, c.dim}));
        b.ff1_bias = TRY(r.tensor(p + "ff.ff.0.0.bias", {c.ff_dim}));
        b.ff2_weight = TRY(r.tensor(p + "ff.ff.2.weight", {c.dim, c.ff_dim}));
        b.ff2_bias = TRY(r.tensor(p + "ff.ff.2.bias", {c.dim}));
        d.m_blocks.push_back(std::move(b));
    }
    d.m_final_weight = TRY(r.tensor("transformer.norm_out.linear.weight", {2 * c.dim, c.dim}));
    d.m_final_bias = TRY(r.tensor("transformer.norm_out.linear.bias", {2 * c.dim}));
    d.m_out_weight = TRY(r.tensor("transformer.proj_out.weight", {c.mel_dim, c.dim}));
    d.m_out_bias = TRY(r.tensor("transformer.proj_out.bias", {c.mel_dim}));
    return d;
}

Tensor DiT::embed_text(std::vector<int32_t> const& tokens, int64_t frames, bool drop) const {
    DiTConfig const& c = m_config;
    int64_t const used = std::min<int64_t>(int64_t(tokens.size()), frames);
    std::vector<int32_t> ids(size_t(frames), 0);
    std::vector<float> keep(size_t(frames), 0.0f);
    for (int64_t i = 0; i < used; ++i) {
        int32_t const id = tokens[size_t(i)] + 1;
        ids[size_t(i)] = drop || id < 1 || id >= c.text_tokens ? 0 : id;
        keep[size_t(i)] = 1.0f;
    }
    // Sinusoidal positions: cos of every frequency, then sin (positions capped at the table's end).
    int64_t const half = c.text_dim / 2;
    std::vector<float> pos(size_t(frames * c.text_dim));
    for (int64_t n = 0; n < frames; ++n) {
        double const p = double(std::min(n, kMaxFrames - 1));
        for (int64_t j = 0; j < half; ++j) {
            double const f = 1.0 / std::pow(kRopeBase, double(2 * j) / double(c.text_dim));
            pos[size_t(n * c.text_dim + j)] = float(std::cos(p * f));
            pos[size_t(n * c.text_dim + half + j)] = float(std::sin(p * f));
        }
    }
    Tensor mask = tn::from_vector(keep, {1, frames, 1});
    Tensor x = tn::embedding(m_text_table, tn::from_vector(ids, {1, frames}));
    x = tn::multiply(tn::add(x, tn::from_vector(pos, {1, frames, c.text_dim})), mask);
    for (TextBlock const& b : m_text_blocks) {
        Tensor y = conv(x, b.dw_weight, b.dw_bias, kTextConvKernel / 2, int(c.text_dim));
        y = tn::layer_norm(y, b.norm_weight, b.norm_bias, kNormEps);
        y = tn::gelu(tn::linear(y, b.pw1_weight, b.pw1_bias));
        // Global response normalisation: each channel's L2 norm over time, relative to the mean
        // over channels.
        Tensor g = tn::l2_norm(y, {1}, true);
        Tensor nx = g / (tn::mean(g, -1, true) + kGrnEps);
        y = tn::add(tn::add(tn::multiply(b.grn_gamma, tn::multiply(y, nx)), b.grn_beta), y);
        y = tn::linear(y, b.pw2_weight, b.pw2_bias);
        x = tn::multiply(tn::add(x, y), mask);
    }
    return tn::reshape(x, {frames, c.text_dim});
}

Tensor DiT::forward(Tensor const& x, Tensor const& cond, Tensor const& text, double t) const {
    DiTConfig const& c = m_config;
    int64_t const batch = x.shape(0), frames = x.shape(1);

    int64_t const half = kTimeFreqDim / 2;
    double const step = std::log(10000.0) / double(half - 1);
    std::vector<float> freq(kTimeFreqDim);
    for (int64_t j = 0; j < half; ++j) {
        double const a = kTimeScale * t * std::exp(-double(j) * step);
        freq[size_t(j)] = float(std::sin(a));
        freq[size_t(half + j)] = float(std::cos(a));
    }
    Tensor time = tn::linear(tn::from_vector(freq, {1, kTimeFreqDim}), m_time1_weight, m_time1_bias);
    time = tn::linear(tn::silu(time), m_time2_weight, m_time2_bias);
    Tensor const time_act = tn::silu(time);

    Tensor h = tn::linear(tn::concatenate({x, cond, text}, -1), m_proj_weight, m_proj_bias);
    Tensor p = tn::mish(conv(h, m_pos1_weight, m_pos1_bias, kPosConvKernel / 2, kPosConvGroups));
    p = tn::mish(conv(p, m_pos2_weight, m_pos2_bias, kPosConvKernel / 2, kPosConvGroups));
    h = tn::add(h, p);

    double const scale = 1.0 / std::sqrt(double(kHeadDim));
    auto heads = [&](Tensor const& y) {
        Tensor split = tn::transpose(tn::reshape(y, {batch, frames, c.heads, kHeadDim}), {0, 2, 1, 3});
        return tn::rope(split, int(kHeadDim), true, kRopeBase, 1.0, 0);
    };
    for (Block const& b : m_blocks) {
        Tensor e = tn::linear(time_act, b.ada_weight, b.ada_bias);
        Tensor n = modulate(h, chunk(e, 6, 0), chunk(e, 6, 1));
        Tensor q = heads(tn::linear(n, b.q_weight, b.q_bias));
        Tensor k = heads(tn::linear(n, b.k_weight, b.k_bias));
        Tensor v = tn::transpose(tn::reshape(tn::linear(n, b.v_weight, b.v_bias), {batch, frames, c.heads, kHeadDim}),
                                 {0, 2, 1, 3});
        Tensor a = tn::scaled_dot_product_attention(q, k, v, scale);
        a = tn::reshape(tn::transpose(a, {0, 2, 1, 3}), {batch, frames, c.dim});
        a = tn::linear(a, b.out_weight, b.out_bias);
        h = tn::add(h, tn::multiply(chunk(e, 6, 2), a));
        n = modulate(h, chunk(e, 6, 3), chunk(e, 6, 4));
        Tensor f = tn::linear(tn::gelu_approx(tn::linear(n, b.ff1_weight, b.ff1_bias)), b.ff2_weight, b.ff2_bias);
        h = tn::add(h, tn::multiply(chunk(e, 6, 5), f));
    }
    Tensor e = tn::linear(time_act, m_final_weight, m_final_bias);
    h = modulate(h, chunk(e, 2, 1), chunk(e, 2, 0));
    return tn::linear(h, m_out_weight, m_out_bias);
}

}  // namespace tarnik::f5tts
