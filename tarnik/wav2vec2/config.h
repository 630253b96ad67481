#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

// The architecture settings of a wav2vec2 CTC model directory (its config.json, with the public
// snake_case keys), read tolerantly: a missing key, a null or a value of another JSON type takes
// the default.
namespace tarnik::wav2vec2 {

struct Wav2Vec2Config {
    std::string model_type = "wav2vec2";
    int64_t vocab_size = 32;
    int64_t hidden_size = 768;
    int64_t num_hidden_layers = 12;
    int64_t num_attention_heads = 12;
    int64_t intermediate_size = 3072;
    std::string hidden_act = "gelu";
    float hidden_dropout = 0.1f;
    float activation_dropout = 0.1f;
    float attention_dropout = 0.1f;
    float final_dropout = 0.1f;
    float feat_proj_dropout = 0.0f;
    float feat_quantizer_dropout = 0.0f;
    float layerdrop = 0.1f;
    float initializer_range = 0.02f;
    float layer_norm_eps = 1e-5f;
    std::string feat_extract_norm = "group";
    std::string feat_extract_activation = "gelu";
    std::vector<int64_t> conv_dim = {512, 512, 512, 512, 512, 512, 512};
    std::vector<int64_t> conv_stride = {5, 2, 2, 2, 2, 2, 2};
    std::vector<int64_t> conv_kernel = {10, 3, 3, 3, 3, 2, 2};
    bool conv_bias = false;
    int64_t num_conv_pos_embeddings = 128;
    int64_t num_conv_pos_embedding_groups = 16;
    bool do_stable_layer_norm = false;
    bool apply_spec_augment = true;
    float mask_time_prob = 0.05f;
    int64_t mask_time_length = 10;
    int64_t mask_time_min_masks = 2;
    float mask_feature_prob = 0.0f;
    int64_t mask_feature_length = 10;
    int64_t mask_feature_min_masks = 0;
    int64_t num_codevectors_per_group = 320;
    int64_t num_codevector_groups = 2;
    float contrastive_logits_temperature = 0.1f;
    int64_t num_negatives = 100;
    int64_t codevector_dim = 256;
    int64_t proj_codevector_dim = 256;
    float diversity_loss_weight = 0.1f;
    std::string ctc_loss_reduction = "sum";
    bool ctc_zero_infinity = false;
    bool use_weighted_layer_sum = false;
    int64_t classifier_proj_size = 256;
    std::vector<int64_t> tdnn_dim = {512, 512, 512, 512, 1500};
    std::vector<int64_t> tdnn_kernel = {5, 3, 3, 1, 1};
    std::vector<int64_t> tdnn_dilation = {1, 2, 3, 1, 1};
    int64_t xvector_output_dim = 512;
    bool add_adapter = false;
    int64_t adapter_kernel_size = 3;
    int64_t adapter_stride = 2;
    int64_t num_adapter_layers = 3;
    int64_t output_hidden_size = 768;
    std::optional<int64_t> adapter_attn_dim;
    int64_t pad_token_id = 0;
    int64_t bos_token_id = 1;
    int64_t eos_token_id = 2;

    bool operator==(Wav2Vec2Config const&) const = default;

    // Every field from its key or its default. An integer that does not fit 64 bits is an error
    // naming its key ("vocab_size 1e+30 does not fit a 64-bit integer"), the one case a default
    // would hide a value the file clearly meant.
    static platform::Result<Wav2Vec2Config> from(nlohmann::json const& object);
    // Reads, parses and validates config.json. Errors: the system's reason for an unreadable file,
    // the parser's text, "config.json must be a JSON object", those of `from` and `validate`.
    static platform::Result<Wav2Vec2Config> load_from_config_json(std::filesystem::path const& path);
    // load_from_config_json of dir / "config.json".
    static platform::Result<Wav2Vec2Config> load_from_directory(std::filesystem::path const& dir);

    // The three conv lists must have one length ("conv parameter length mismatch: len(conv_dim)=2,
    // len(conv_stride)=7, len(conv_kernel)=7"), and the network must be buildable: each failing
    // setting is named with its key.
    platform::Result<void> validate() const;

    // Input samples per output frame: the product of conv_stride (1 for an empty list).
    int64_t inputs_to_logits_ratio() const;
};

}  // namespace tarnik::wav2vec2
