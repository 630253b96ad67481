#pragma once

// The configuration records of the Chatterbox networks and the model directory's config.json.
// Every network is built from its size record; the shipped sizes are the defaults and each record
// has a `tiny()` preset with the same key names for tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"

namespace tarnik::chatterbox {

using platform::Result;
using Json = nlohmann::ordered_json;

// The settings of T3 (token vocabularies, table lengths, conditioning switches).
struct ChatterboxT3Config {
    int64_t text_tokens_dict_size = 704;
    int64_t start_text_token = 255;
    int64_t stop_text_token = 0;
    int64_t max_text_tokens = 2048;
    int64_t speech_tokens_dict_size = 8194;
    int64_t start_speech_token = 6561;
    int64_t stop_speech_token = 6562;
    int64_t max_speech_tokens = 4096;
    std::string llama_config_name = "Llama_520M";
    std::string input_pos_emb = "learned";
    int64_t speech_cond_prompt_len = 150;
    std::string encoder_type = "voice_encoder";
    int64_t speaker_embed_size = 256;
    bool use_perceiver_resampler = true;
    bool emotion_adv = true;

    // The English-only preset (704 text tokens).
    static ChatterboxT3Config englishOnly();
    // The multilingual preset (2454 text tokens).
    static ChatterboxT3Config multilingual();
    // Reads a "t3_config" object: "text_tokens_dict_size" must be an integer; every other key of
    // another JSON type, or missing, keeps the English-only value. A non-object is an error too.
    static Result<ChatterboxT3Config> from_dict(Json const& dict);
    bool is_multilingual() const { return text_tokens_dict_size == 2454; }

    bool operator==(ChatterboxT3Config const&) const = default;
};

// The T3 Llama backbone's sizes. `shared()` is the shipped value, made once and never changed.
struct ChatterboxLlama520MConfig {
    int64_t hidden_size = 1024;
    int64_t num_hidden_layers = 30;
    int64_t intermediate_size = 4096;
    int64_t num_attention_heads = 16;
    int64_t num_key_value_heads = 16;
    int64_t head_dim = 64;
    int64_t max_position_embeddings = 131072;
    float rms_norm_eps = 1e-5f;
    float rope_theta = 500000.0f;
    float rope_scaling_factor = 8.0f;
    float rope_scaling_high_freq_factor = 4.0f;
    float rope_scaling_low_freq_factor = 1.0f;
    float rope_scaling_original_max_position_embeddings = 8192.0f;
    bool attention_bias = false;
    bool mlp_bias = false;

    // The process-wide shipped configuration (an immutable function-local static: thread-safe).
    static ChatterboxLlama520MConfig const& shared();
    // Hidden 64, 2 layers, 4 heads of 16 (2 key/value heads, so grouped heads are exercised).
    static ChatterboxLlama520MConfig tiny();

    bool operator==(ChatterboxLlama520MConfig const&) const = default;
};

// The S3 speech tokenizer's sizes.
struct ChatterboxS3TokenizerV2Config {
    int64_t n_mels = 128;
    int64_t n_audio_ctx = 1500;
    int64_t n_audio_state = 1280;
    int64_t n_audio_head = 20;
    int64_t n_audio_layer = 6;
    int64_t n_codebook_size = 6561;

    // Width 64, 4 heads, 2 blocks; the mel bands and the codebook stay as shipped.
    static ChatterboxS3TokenizerV2Config tiny();

    bool operator==(ChatterboxS3TokenizerV2Config const&) const = default;
};

// The voice encoder's settings and sizes.
struct ChatterboxVoiceEncConfig {
    int64_t num_mels = 40;
    int64_t sample_rate = 16000;
    int64_t speaker_embed_size = 256;
    int64_t ve_hidden_size = 256;
    int64_t n_fft = 400;
    int64_t hop_size = 160;
    int64_t win_size = 400;
    int64_t fmax = 8000;
    int64_t fmin = 0;
    float preemphasis = 0.0f;
    float mel_power = 2.0f;
    std::string mel_type = "amp";
    bool normalized_mels = false;
    int64_t ve_partial_frames = 160;
    bool ve_final_relu = true;
    float stft_magnitude_min = 1e-4f;

    // LSTM width 32; the output stays 256 wide (T3's speaker input) and the signal settings as shipped.
    static ChatterboxVoiceEncConfig tiny();

    bool operator==(ChatterboxVoiceEncConfig const&) const = default;
};

// The configuration of the whole model (not built by the job; its defaults are the conditioning's
// fixed rates and lengths).
struct ChatterboxModelConfig {
    std::string model_type = "chatterbox";
    ChatterboxT3Config t3_config = ChatterboxT3Config::englishOnly();
    int64_t s3_sr = 16000;
    int64_t s3gen_sr = 24000;
    int64_t sample_rate = 24000;
    int64_t enc_cond_len = 96000;
    int64_t dec_cond_len = 240000;
    std::optional<std::string> model_path;

    static Result<ChatterboxModelConfig> from_dict(Json const& dict);

    bool operator==(ChatterboxModelConfig const&) const = default;
};

// The files of a model directory, in the order the job checks them.
inline constexpr char const* kModelWeightsFile = "model.safetensors";
inline constexpr char const* kTokenizerFile = "tokenizer.json";
inline constexpr char const* kConfigFile = "config.json";
inline constexpr char const* kCondsFile = "conds.safetensors";

// The required files of the model directory that are missing, by file name, in checking order.
std::vector<std::string> missing_model_files(std::filesystem::path const& model_dir);
// The required files of the speech-tokenizer directory that are missing.
std::vector<std::string> missing_speech_tokenizer_files(std::filesystem::path const& tokenizer_dir);

// The T3 configuration a parsed config.json selects ("t3_config", "multilingual", "vocab_size").
Result<ChatterboxT3Config> t3_config_from_model_config(Json const& config);
// Reads <model_dir>/config.json and selects the T3 configuration; errors name the file.
Result<ChatterboxT3Config> load_t3_config(std::filesystem::path const& model_dir);

}  // namespace tarnik::chatterbox
