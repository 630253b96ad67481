#include "tarnik/wav2vec2/model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"
#include "platform/tokenizers/unicode.h"
#include "tarnik/wav2vec2/frames.h"

namespace tarnik::wav2vec2 {

namespace tn = platform::tensor;
using tn::Shape;

namespace {

// A parameter's shape and dtype without its storage: a broadcast scalar.
Tensor placeholder(Shape shape, Dtype dtype) { return tn::broadcast_to(tn::zeros({}, dtype), shape); }

// weight [out, in] and bias [out].
class LinearLayer : public Module {
public:
    LinearLayer(int64_t in, int64_t out, Dtype dtype) {
        add_parameter("weight", placeholder({out, in}, dtype));
        add_parameter("bias", placeholder({out}, dtype));
    }
    Tensor forward(Tensor const& x) const override { return tn::linear(x, param("weight"), param("bias")); }
};

// weight and bias of `dims` features, normalised over the last axis.
class LayerNormLayer : public Module {
public:
    LayerNormLayer(int64_t dims, double eps, Dtype dtype) : m_eps(eps) {
        add_parameter("weight", placeholder({dims}, dtype));
        add_parameter("bias", placeholder({dims}, dtype));
    }
    Tensor forward(Tensor const& x) const override {
        return tn::layer_norm(x, param("weight"), param("bias"), m_eps);
    }

private:
    double m_eps;
};

// Channels-last conv weight [out, k, in / groups] and an optional bias.
class ConvLayer : public Module {
public:
    ConvLayer(int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding, int64_t groups, bool bias,
              Dtype dtype)
        : m_stride(static_cast<int>(stride)), m_padding(static_cast<int>(padding)), m_groups(static_cast<int>(groups)) {
        add_parameter("weight", placeholder({out, kernel, in / groups}, dtype));
        if (bias) add_parameter("bias", placeholder({out}, dtype));
    }
    Tensor forward(Tensor const& x) const override {
        Tensor y = tn::conv1d(x, param("weight"), m_stride, m_padding, 1, m_groups);
        return has_param("bias") ? tn::add(y, param("bias")) : y;
    }

private:
    int m_stride, m_padding, m_groups;
};

class IdentityLayer : public Module {
public:
    Tensor forward(Tensor const& x) const override { return x; }
};

std::string debug_values(Tensor const& x) {
    Tensor flat = tn::reshape(tn::contiguous(tn::astype(x, Dtype::f32)), {-1});
    int64_t n = std::min<int64_t>(flat.size(), 8);
    std::vector<float> v(flat.data<float>(), flat.data<float>() + n);
    std::string shape;
    for (size_t i = 0; i < x.shape().size(); ++i) shape += (i ? "x" : "") + std::to_string(x.shape()[i]);
    return fmt::format("shape={} dtype={} first{}=[{}]", shape, tn::dtype_name(x.dtype()), n, fmt::join(v, ", "));
}

void debug_line(char const* label, Tensor const& x) {
    if (!wav2vec2_debug_enabled()) return;
    std::string line = fmt::format("[wav2vec2] {}: {}\n", label, debug_values(x));
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool wav2vec2_debug_enabled() {
    // Function-local statics are initialised once, safely under concurrent first use.
    static bool const enabled = [] {
        char const* v = std::getenv("TARNIK_W2V2_DEBUG");
        return v != nullptr && std::string_view(v) == "1";
    }();
    return enabled;
}

ActivationFunction Wav2Vec2Activations::function_for(std::string_view name) {
    std::string n = platform::tokenizers::unicode::to_lower(name);
    if (n == "relu") return [](Tensor const& x) { return tn::relu(x); };
    if (n == "relu6") return [](Tensor const& x) { return tn::relu6(x); };
    if (n == "relu2") return [](Tensor const& x) { return tn::relu_squared(x); };
    if (n == "leaky_relu") return [](Tensor const& x) { return tn::leaky_relu(x, 0.01); };
    if (n == "tanh") return [](Tensor const& x) { return tn::tanh(x); };
    if (n == "sigmoid") return [](Tensor const& x) { return tn::sigmoid(x); };
    if (n == "silu" || n == "swish") return [](Tensor const& x) { return tn::silu(x); };
    if (n == "mish") return [](Tensor const& x) { return tn::mish(x); };
    if (n == "linear") return [](Tensor const& x) { return x; };
    // Every GELU name, and any name outside the table, is the exact GELU.
    return [](Tensor const& x) { return tn::gelu(x); };
}

// ---- feature encoder ------------------------------------------------------------------------

Wav2Vec2FeatureEncoder::Wav2Vec2FeatureEncoder(Wav2Vec2Config c, Dtype dtype)
    : config(std::move(c)), m_activation(Wav2Vec2Activations::function_for(config.feat_extract_activation)) {
    size_t const layers = config.conv_dim.size();
    for (size_t i = 0; i < layers; ++i) {
        int64_t in = i == 0 ? 1 : config.conv_dim[i - 1];
        add_child("convLayers." + std::to_string(i),
                  std::make_shared<ConvLayer>(in, config.conv_dim[i], config.conv_kernel[i], config.conv_stride[i], 0, 1,
                                              config.conv_bias, dtype));
    }
    for (size_t i = 0; i < layers; ++i) {
        std::shared_ptr<Module> norm;
        if (group_norm() && i > 0) norm = std::make_shared<IdentityLayer>();
        else norm = std::make_shared<LayerNormLayer>(config.conv_dim[i], config.layer_norm_eps, dtype);
        add_child("layerNorms." + std::to_string(i), norm);
    }
}

Tensor Wav2Vec2FeatureEncoder::conv_layer(size_t i, Tensor const& x) const {
    return child("convLayers." + std::to_string(i))->forward(x);
}

// Layers `from` on; a group-normalised layer 0 (when from == 0) is normalised by the given
// per-item, per-channel (scale, shift), else by its statistics over x itself.
Tensor Wav2Vec2FeatureEncoder::run_layers(Tensor x, size_t from,
                                          std::optional<std::pair<Tensor, Tensor>> const& group_affine) const {
    for (size_t i = from; i < config.conv_dim.size(); ++i) {
        x = conv_layer(i, x);
        Module const& norm = *child("layerNorms." + std::to_string(i));
        if (group_norm()) {
            if (i == 0) {
                if (group_affine) x = tn::add(tn::multiply(x, group_affine->first), group_affine->second);
                else
                    x = tn::group_norm(x, static_cast<int>(config.conv_dim[0]), norm.param("weight"), norm.param("bias"),
                                       config.layer_norm_eps);
            }
        } else {
            x = norm.forward(x);
        }
        x = m_activation(x);
    }
    return x;
}

Tensor Wav2Vec2FeatureEncoder::forward_whole(Tensor const& samples) const {
    Tensor x = samples.ndim() == 1 ? tn::expand_dims(samples, 0) : samples;
    x = tn::expand_dims(x, 2);
    return run_layers(x, 0, std::nullopt);
}

Tensor Wav2Vec2FeatureEncoder::forward(Tensor const& samples) const {
    Tensor x = samples.ndim() == 1 ? tn::expand_dims(samples, 0) : samples;
    int64_t const B = x.shape(0), N = x.shape(1);
    int64_t const frames = feature_output_length(N, config);
    if (config.conv_dim.empty() || frames <= m_chunk_frames) return forward_whole(x);
    x = tn::expand_dims(x, 2);  // [B, N, 1]
    int64_t const ratio = config.inputs_to_logits_ratio(), field = receptive_field(config);

    std::optional<std::pair<Tensor, Tensor>> affine;
    if (group_norm()) {
        // The statistics of layer 0's output over the whole input, gathered chunk by chunk.
        int64_t const k0 = config.conv_kernel[0], s0 = config.conv_stride[0], C = config.conv_dim[0];
        int64_t const frames0 = (N - k0) / s0 + 1;
        int64_t const step = std::max<int64_t>(1, m_chunk_frames * ratio / s0);
        std::vector<double> sum(static_cast<size_t>(B * C), 0.0), sq(static_cast<size_t>(B * C), 0.0);
        for (int64_t f0 = 0; f0 < frames0; f0 += step) {
            int64_t f1 = std::min(frames0, f0 + step);
            Tensor y = tn::contiguous(
                tn::astype(conv_layer(0, tn::slice(x, 1, f0 * s0, (f1 - 1) * s0 + k0)), Dtype::f32));
            float const* p = y.data<float>();
            for (int64_t b = 0; b < B; ++b)
                for (int64_t t = 0; t < f1 - f0; ++t)
                    for (int64_t c = 0; c < C; ++c) {
                        double v = p[(b * (f1 - f0) + t) * C + c];
                        sum[static_cast<size_t>(b * C + c)] += v;
                        sq[static_cast<size_t>(b * C + c)] += v * v;
                    }
        }
        Module const& norm = *child("layerNorms.0");
        std::vector<float> w = tn::astype(norm.param("weight"), Dtype::f32).to_vector<float>();
        std::vector<float> bias = tn::astype(norm.param("bias"), Dtype::f32).to_vector<float>();
        std::vector<float> scale(static_cast<size_t>(B * C)), shift(static_cast<size_t>(B * C));
        for (int64_t b = 0; b < B; ++b)
            for (int64_t c = 0; c < C; ++c) {
                size_t i = static_cast<size_t>(b * C + c);
                double mean = sum[i] / static_cast<double>(frames0);
                double var = std::max(0.0, sq[i] / static_cast<double>(frames0) - mean * mean);
                double inv = 1.0 / std::sqrt(var + static_cast<double>(config.layer_norm_eps));
                scale[i] = static_cast<float>(inv * w[static_cast<size_t>(c)]);
                shift[i] = static_cast<float>(bias[static_cast<size_t>(c)] - mean * inv * w[static_cast<size_t>(c)]);
            }
        affine = std::make_pair(tn::from_vector(scale, {B, 1, C}), tn::from_vector(shift, {B, 1, C}));
    }
    // Output frames [f0, f1) need samples [f0 * ratio, (f1 - 1) * ratio + field); the slice
    // starts on every layer's stride grid, so its frames are the whole pass's frames.
    std::vector<Tensor> parts;
    for (int64_t f0 = 0; f0 < frames; f0 += m_chunk_frames) {
        int64_t f1 = std::min(frames, f0 + m_chunk_frames);
        Tensor piece = tn::slice(x, 1, f0 * ratio, std::min(N, (f1 - 1) * ratio + field));
        parts.push_back(tn::contiguous(run_layers(piece, 0, affine)));
    }
    return tn::concatenate(parts, 1);
}

// ---- projection, positional conv, attention, layers --------------------------------------------

Wav2Vec2FeatureProjection::Wav2Vec2FeatureProjection(Wav2Vec2Config c, Dtype dtype) : config(std::move(c)) {
    int64_t last = config.conv_dim.empty() ? 1 : config.conv_dim.back();
    add_child("layerNorm", std::make_shared<LayerNormLayer>(last, config.layer_norm_eps, dtype));
    add_child("projection", std::make_shared<LinearLayer>(last, config.hidden_size, dtype));
}

std::pair<Tensor, Tensor> Wav2Vec2FeatureProjection::project(Tensor const& features) const {
    Tensor normalised = child("layerNorm")->forward(features);
    return {child("projection")->forward(normalised), normalised};
}

Wav2Vec2PositionalConvEmbedding::Wav2Vec2PositionalConvEmbedding(Wav2Vec2Config c, Dtype dtype)
    : config(std::move(c)),
      same_pad_remove(config.num_conv_pos_embeddings % 2 == 0 ? 1 : 0),
      m_activation(Wav2Vec2Activations::function_for(config.feat_extract_activation)) {
    int64_t const K = config.num_conv_pos_embeddings;
    add_child("conv", std::make_shared<ConvLayer>(config.hidden_size, config.hidden_size, K, 1, K / 2,
                                                  config.num_conv_pos_embedding_groups, true, dtype));
}

Tensor Wav2Vec2PositionalConvEmbedding::forward(Tensor const& x) const {
    Tensor y = child("conv")->forward(x);
    if (same_pad_remove) y = tn::slice(y, 1, 0, y.shape(1) - 1);
    return m_activation(y);
}

Wav2Vec2Attention::Wav2Vec2Attention(int64_t embed_dim, int64_t heads_count, float, Dtype dtype)
    : num_heads(heads_count), head_dim(embed_dim / heads_count) {
    for (char const* name : {"qProj", "kProj", "vProj", "outProj"})
        add_child(name, std::make_shared<LinearLayer>(embed_dim, embed_dim, dtype));
}

std::tuple<Tensor, Tensor, Tensor> Wav2Vec2Attention::heads(Tensor const& x) const {
    int64_t const B = x.shape(0), T = x.shape(1);
    auto split = [&](char const* name) {
        return tn::transpose(tn::reshape(child(name)->forward(x), {B, T, num_heads, head_dim}), {0, 2, 1, 3});
    };
    return {split("qProj"), split("kProj"), split("vProj")};
}

namespace {

double attention_scale(int64_t head_dim) { return static_cast<double>(1.0f / std::sqrt(static_cast<float>(head_dim))); }

tn::AttentionMask attention_mask(std::optional<Tensor> const& mask) {
    return mask ? tn::AttentionMask::from(*mask) : tn::AttentionMask{};
}

}  // namespace

Tensor Wav2Vec2Attention::attend(Tensor const& x, std::optional<Tensor> const& mask) const {
    auto [q, k, v] = heads(x);
    Tensor out = tn::scaled_dot_product_attention(q, k, v, attention_scale(head_dim), attention_mask(mask));
    out = tn::reshape(tn::transpose(out, {0, 2, 1, 3}), {x.shape(0), x.shape(1), num_heads * head_dim});
    return child("outProj")->forward(out);
}

std::pair<Tensor, Tensor> Wav2Vec2Attention::forward_with_weights(Tensor const& x,
                                                                  std::optional<Tensor> const& mask) const {
    auto [q, k, v] = heads(x);
    auto probed = tn::scaled_dot_product_attention_with_probe(q, k, v, attention_scale(head_dim), attention_mask(mask),
                                                              tn::AttentionProbe::weights);
    Tensor out = tn::reshape(tn::transpose(probed.out, {0, 2, 1, 3}), {x.shape(0), x.shape(1), num_heads * head_dim});
    return {child("outProj")->forward(out), probed.probe};
}

Wav2Vec2FeedForward::Wav2Vec2FeedForward(Wav2Vec2Config const& config, Dtype dtype)
    : m_activation(Wav2Vec2Activations::function_for(config.hidden_act)) {
    add_child("intermediate", std::make_shared<LinearLayer>(config.hidden_size, config.intermediate_size, dtype));
    add_child("output", std::make_shared<LinearLayer>(config.intermediate_size, config.hidden_size, dtype));
}

Tensor Wav2Vec2FeedForward::forward(Tensor const& x) const {
    return child("output")->forward(m_activation(child("intermediate")->forward(x)));
}

Wav2Vec2EncoderLayer::Wav2Vec2EncoderLayer(Wav2Vec2Config const& config, bool stable, Dtype dtype)
    : m_stable(stable), m_eps(config.layer_norm_eps) {
    add_child("attention", std::make_shared<Wav2Vec2Attention>(config.hidden_size, config.num_attention_heads,
                                                               config.attention_dropout, dtype));
    add_child("layerNorm", std::make_shared<LayerNormLayer>(config.hidden_size, config.layer_norm_eps, dtype));
    add_child("feedForward", std::make_shared<Wav2Vec2FeedForward>(config, dtype));
    add_child("finalLayerNorm", std::make_shared<LayerNormLayer>(config.hidden_size, config.layer_norm_eps, dtype));
}

Tensor Wav2Vec2EncoderLayer::run(Tensor const& x, std::optional<Tensor> const& mask) const {
    auto const& attention = static_cast<Wav2Vec2Attention const&>(*child("attention"));
    Module const& norm = *child("layerNorm");
    Module const& feed = *child("feedForward");
    Module const& final_norm = *child("finalLayerNorm");
    if (m_stable) {
        Tensor h = tn::add(attention.attend(norm.forward(x), mask), x);
        return tn::add(h, feed.forward(final_norm.forward(h)));
    }
    Tensor h = norm.forward(tn::add(attention.attend(x, mask), x));
    return final_norm.forward(tn::add(h, feed.forward(h)));
}

Wav2Vec2Encoder::Wav2Vec2Encoder(Wav2Vec2Config c, Dtype dtype) : config(std::move(c)) {
    m_pos_conv = &add_child("posConvEmbed", std::make_shared<Wav2Vec2PositionalConvEmbedding>(config, dtype));
    add_child("layerNorm", std::make_shared<LayerNormLayer>(config.hidden_size, config.layer_norm_eps, dtype));
    for (int64_t n = 0; n < config.num_hidden_layers; ++n)
        m_layers.push_back(&add_child("layers." + std::to_string(n),
                                      std::make_shared<Wav2Vec2EncoderLayer>(config, config.do_stable_layer_norm, dtype)));
}

Tensor Wav2Vec2Encoder::run(Tensor h, std::optional<Tensor> const& frame_mask) const {
    std::optional<Tensor> mask;
    if (frame_mask) {
        mask = tn::astype(*frame_mask, Dtype::boolean);
        h = tn::where(tn::expand_dims(*mask, 2), h, 0.0);
    }
    h = tn::add(h, m_pos_conv->forward(h));
    h = child("layerNorm")->forward(h);
    std::optional<Tensor> additive = make_attention_mask(mask, h.dtype());
    for (auto* layer : m_layers) h = layer->run(h, additive);
    return h;
}

std::optional<Tensor> make_attention_mask(std::optional<Tensor> const& frame_mask, Dtype dtype) {
    if (!frame_mask) return std::nullopt;
    Tensor m = tn::astype(*frame_mask, Dtype::boolean);
    m = tn::reshape(m, {m.shape(0), 1, 1, m.shape(1)});
    return tn::astype(tn::where(m, tn::scalar(0.0), static_cast<double>(std::numeric_limits<float>::lowest())), dtype);
}

// ---- model and head ---------------------------------------------------------------------------

Wav2Vec2Model::Wav2Vec2Model(Wav2Vec2Config c, Dtype dtype) : config(std::move(c)) {
    m_features = &add_child("featureEncoder", std::make_shared<Wav2Vec2FeatureEncoder>(config, dtype));
    m_projection = &add_child("featureProjection", std::make_shared<Wav2Vec2FeatureProjection>(config, dtype));
    m_encoder = &add_child("encoder", std::make_shared<Wav2Vec2Encoder>(config, dtype));
}

Tensor Wav2Vec2Model::map_input_mask_to_feature_mask(Tensor const& mask, Wav2Vec2Config const& config,
                                                     int64_t feature_length) {
    int64_t const B = mask.shape(0);
    // Summed on the host in double: an f32 sum stops counting exactly past 2^24 samples.
    Tensor m = tn::contiguous(tn::astype(mask, Dtype::f32));
    int64_t const N = m.shape(1);
    std::vector<double> sums(static_cast<size_t>(B), 0.0);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t i = 0; i < N; ++i) sums[static_cast<size_t>(b)] += m.data<float>()[b * N + i];
    std::vector<bool> out(static_cast<size_t>(B * std::max<int64_t>(feature_length, 0)), false);
    for (int64_t b = 0; b < B && feature_length > 0; ++b) {
        int64_t frames = std::clamp<int64_t>(feature_output_length(static_cast<int64_t>(sums[static_cast<size_t>(b)]), config),
                                             0, feature_length);
        for (int64_t f = 0; f < frames; ++f) out[static_cast<size_t>(b * feature_length + f)] = true;
    }
    return tn::from_vector(out, {B, std::max<int64_t>(feature_length, 0)});
}

Tensor Wav2Vec2Model::run(Tensor const& samples, std::optional<Tensor> const& mask) const {
    int64_t const B = samples.shape(0), N = samples.shape(1);
    if (config.conv_dim.empty() ? N < 1 : feature_output_length(N, config) < 1)
        return tn::zeros({B, 0, config.hidden_size}, samples.dtype());
    Tensor features = m_features->forward(samples);
    debug_line("feature_encoder", features);
    Tensor hidden = m_projection->project(features).first;
    debug_line("feature_projection", hidden);
    std::optional<Tensor> frame_mask;
    if (mask) frame_mask = map_input_mask_to_feature_mask(*mask, config, hidden.shape(1));
    Tensor out = m_encoder->run(hidden, frame_mask);
    debug_line("encoder_output", out);
    return out;
}

Wav2Vec2ForCtc::Wav2Vec2ForCtc(Wav2Vec2Config c, Dtype dtype) : m_config(std::move(c)) {
    m_model = &add_child("wav2vec2", std::make_shared<Wav2Vec2Model>(m_config, dtype));
    int64_t width = m_config.add_adapter ? m_config.output_hidden_size : m_config.hidden_size;
    add_child("lmHead", std::make_shared<LinearLayer>(width, m_config.vocab_size, dtype));
}

Tensor Wav2Vec2ForCtc::run(Tensor const& samples, std::optional<Tensor> const& mask) const {
    Tensor hidden = m_model->run(samples, mask);
    if (hidden.shape(1) == 0) return tn::zeros({samples.shape(0), 0, m_config.vocab_size}, hidden.dtype());
    return child("lmHead")->forward(hidden);
}

Tensor Wav2Vec2ForCtc::logits(Tensor const& samples, std::optional<Tensor> const& mask) const {
    return tn::astype(run(samples, mask), Dtype::f32);
}

}  // namespace tarnik::wav2vec2
