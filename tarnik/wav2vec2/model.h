#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>
#include <utility>

#include "platform/tensor/array.h"
#include "platform/tensor/module.h"
#include "tarnik/wav2vec2/config.h"
#include "tarnik/wav2vec2/ctc_network.h"

// The wav2vec2 CTC network: convolutional feature encoder, feature projection, convolutional
// positional embedding, transformer encoder (post-norm or stable pre-norm layers) and a linear
// CTC head. Parameter paths are the module slots joined by "." ("wav2vec2.encoder.layers.0.
// attention.qProj.weight"). Inference only: dropout is the identity. Parameters are declared as
// shape-only placeholders, so building from a configuration allocates nothing; the loader fills
// every one of them.
//
// Thread: build and load on one thread; a loaded network may run on any thread (it only reads).
namespace tarnik::wav2vec2 {

using platform::tensor::Dtype;
using platform::tensor::Module;
using platform::tensor::Tensor;

using ActivationFunction = std::function<Tensor(Tensor const&)>;

struct Wav2Vec2Activations {
    // The function for an activation name (lower-cased first); a name outside the table is the
    // exact GELU.
    static ActivationFunction function_for(std::string_view name);
};

class Wav2Vec2FeatureEncoder : public Module {
public:
    Wav2Vec2FeatureEncoder(Wav2Vec2Config config, Dtype dtype);
    // Samples [N] or [B, N] to features [B, T, C_last]. Runs over time in chunks of
    // `chunk_frames` output frames (each with the samples its receptive field needs), so its
    // memory is set by the chunk; a group-normalised first layer takes its statistics in a first
    // pass over the whole input.
    Tensor forward(Tensor const& samples) const override;
    // The same in one pass over the whole input.
    Tensor forward_whole(Tensor const& samples) const;
    void set_chunk_frames(int64_t frames) { m_chunk_frames = frames; }
    Wav2Vec2Config const config;

private:
    Tensor conv_layer(size_t i, Tensor const& x) const;
    Tensor run_layers(Tensor x, size_t from, std::optional<std::pair<Tensor, Tensor>> const& group_affine) const;
    bool group_norm() const { return config.feat_extract_norm == "group"; }
    ActivationFunction m_activation;
    int64_t m_chunk_frames = 250;
};

class Wav2Vec2FeatureProjection : public Module {
public:
    Wav2Vec2FeatureProjection(Wav2Vec2Config config, Dtype dtype);
    // (projected [B, T, H], normalised [B, T, C]).
    std::pair<Tensor, Tensor> project(Tensor const& features) const;
    Wav2Vec2Config const config;
};

class Wav2Vec2PositionalConvEmbedding : public Module {
public:
    Wav2Vec2PositionalConvEmbedding(Wav2Vec2Config config, Dtype dtype);
    Tensor forward(Tensor const& x) const override;  // [B, T, H] -> [B, T, H]
    Wav2Vec2Config const config;
    int64_t const same_pad_remove;

private:
    ActivationFunction m_activation;
};

class Wav2Vec2Attention : public Module {
public:
    Wav2Vec2Attention(int64_t embed_dim, int64_t num_heads, float attn_dropout, Dtype dtype = Dtype::f32);
    // The fused attention: no [T, T] weights are formed. `mask` is additive, [B, 1, 1, T].
    Tensor attend(Tensor const& x, std::optional<Tensor> const& mask) const;
    // (output [B, T, H], softmax weights [B, heads, T, T]) from the same kernel.
    std::pair<Tensor, Tensor> forward_with_weights(Tensor const& x, std::optional<Tensor> const& mask) const;
    int64_t const num_heads, head_dim;

private:
    std::tuple<Tensor, Tensor, Tensor> heads(Tensor const& x) const;
};

class Wav2Vec2FeedForward : public Module {
public:
    explicit Wav2Vec2FeedForward(Wav2Vec2Config const& config, Dtype dtype = Dtype::f32);
    Tensor forward(Tensor const& x) const override;

private:
    ActivationFunction m_activation;
};

// Post-norm (stable == false) or pre-norm layer.
class Wav2Vec2EncoderLayer : public Module {
public:
    Wav2Vec2EncoderLayer(Wav2Vec2Config const& config, bool stable, Dtype dtype = Dtype::f32);
    Tensor run(Tensor const& x, std::optional<Tensor> const& mask) const;
    Tensor forward(Tensor const& x) const override { return run(x, std::nullopt); }

private:
    bool m_stable;
    double m_eps;
};

class Wav2Vec2Encoder : public Module {
public:
    Wav2Vec2Encoder(Wav2Vec2Config config, Dtype dtype);
    // Hidden [B, T, H] and an optional boolean frame mask [B, T].
    Tensor run(Tensor hidden, std::optional<Tensor> const& frame_mask) const;
    Wav2Vec2Config const config;

private:
    std::vector<Wav2Vec2EncoderLayer*> m_layers;
    Wav2Vec2PositionalConvEmbedding* m_pos_conv;
};

class Wav2Vec2Model : public Module {
public:
    Wav2Vec2Model(Wav2Vec2Config config, Dtype dtype);
    // Samples [B, N] and an optional sample mask [B, N] (nonzero: a real sample) to the encoder
    // output [B, T, H]. An input too short for one frame gives T = 0.
    Tensor run(Tensor const& samples, std::optional<Tensor> const& mask) const;
    Wav2Vec2Config const config;
    Wav2Vec2FeatureEncoder& feature_encoder() const { return *m_features; }

    // The boolean frame mask [B, feature_length] of a sample mask [B, N]: each item's first
    // feature_output_length(sum of its mask) frames are true.
    static Tensor map_input_mask_to_feature_mask(Tensor const& mask, Wav2Vec2Config const& config,
                                                 int64_t feature_length);

private:
    Wav2Vec2FeatureEncoder* m_features;
    Wav2Vec2FeatureProjection* m_projection;
    Wav2Vec2Encoder* m_encoder;
};

// The additive attention mask of a boolean frame mask [B, T]: [B, 1, 1, T] holding 0 for a real
// frame and the lowest finite f32 for padding, broadcast over queries by the attention (padded
// keys are masked, padded queries are not). No mask gives no mask.
std::optional<Tensor> make_attention_mask(std::optional<Tensor> const& frame_mask, Dtype dtype);

class Wav2Vec2ForCtc : public Module, public CtcNetwork {
public:
    Wav2Vec2ForCtc(Wav2Vec2Config config, Dtype dtype);
    // Logits [B, T, vocab_size].
    Tensor run(Tensor const& samples, std::optional<Tensor> const& mask) const;
    Tensor logits(Tensor const& samples, std::optional<Tensor> const& mask) const override;
    Wav2Vec2Config const& config() const override { return m_config; }
    Wav2Vec2Model& wav2vec2() const { return *m_model; }

private:
    Wav2Vec2Config m_config;
    Wav2Vec2Model* m_model;
};

// Whether TARNIK_W2V2_DEBUG is "1": read once per process, at the first use.
bool wav2vec2_debug_enabled();

}  // namespace tarnik::wav2vec2
