#include "tarnik/chatterbox/config.h"

#include <cmath>
#include <system_error>

#include "platform/fs/fs.h"

namespace tarnik::chatterbox {

using platform::fail;

namespace {

// An integral JSON number (704 or 704.0) within int64; anything else is absent.
std::optional<int64_t> integral(Json const& dict, char const* key) {
    auto it = dict.find(key);
    if (it == dict.end()) return std::nullopt;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        double v = it->get<double>();
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.2e18) return int64_t(v);
    }
    return std::nullopt;
}

void read_int(Json const& dict, char const* key, int64_t& field) {
    if (auto v = integral(dict, key)) field = *v;
}

void read_text(Json const& dict, char const* key, std::string& field) {
    auto it = dict.find(key);
    if (it != dict.end() && it->is_string()) field = it->get<std::string>();
}

void read_bool(Json const& dict, char const* key, bool& field) {
    auto it = dict.find(key);
    if (it != dict.end() && it->is_boolean()) field = it->get<bool>();
}

}  // namespace

ChatterboxT3Config ChatterboxT3Config::englishOnly() { return {}; }

ChatterboxT3Config ChatterboxT3Config::multilingual() {
    ChatterboxT3Config c;
    c.text_tokens_dict_size = 2454;
    return c;
}

Result<ChatterboxT3Config> ChatterboxT3Config::from_dict(Json const& dict) {
    std::optional<int64_t> vocab = dict.is_object() ? integral(dict, "text_tokens_dict_size") : std::nullopt;
    if (!vocab) return fail("missing required key: text_tokens_dict_size");
    ChatterboxT3Config c;
    c.text_tokens_dict_size = *vocab;
    read_int(dict, "start_text_token", c.start_text_token);
    read_int(dict, "stop_text_token", c.stop_text_token);
    read_int(dict, "max_text_tokens", c.max_text_tokens);
    read_int(dict, "speech_tokens_dict_size", c.speech_tokens_dict_size);
    read_int(dict, "start_speech_token", c.start_speech_token);
    read_int(dict, "stop_speech_token", c.stop_speech_token);
    read_int(dict, "max_speech_tokens", c.max_speech_tokens);
    read_text(dict, "llama_config_name", c.llama_config_name);
    read_text(dict, "input_pos_emb", c.input_pos_emb);
    read_int(dict, "speech_cond_prompt_len", c.speech_cond_prompt_len);
    read_text(dict, "encoder_type", c.encoder_type);
    read_int(dict, "speaker_embed_size", c.speaker_embed_size);
    read_bool(dict, "use_perceiver_resampler", c.use_perceiver_resampler);
    read_bool(dict, "emotion_adv", c.emotion_adv);
    return c;
}

ChatterboxLlama520MConfig const& ChatterboxLlama520MConfig::shared() {
    static ChatterboxLlama520MConfig const config{};
    return config;
}

ChatterboxLlama520MConfig ChatterboxLlama520MConfig::tiny() {
    ChatterboxLlama520MConfig c;
    c.hidden_size = 64;
    c.num_hidden_layers = 2;
    c.intermediate_size = 128;
    c.num_attention_heads = 4;
    c.num_key_value_heads = 2;
    c.head_dim = 16;
    return c;
}

ChatterboxS3TokenizerV2Config ChatterboxS3TokenizerV2Config::tiny() {
    ChatterboxS3TokenizerV2Config c;
    c.n_audio_state = 64;
    c.n_audio_head = 4;
    c.n_audio_layer = 2;
    return c;
}

ChatterboxVoiceEncConfig ChatterboxVoiceEncConfig::tiny() {
    ChatterboxVoiceEncConfig c;
    c.ve_hidden_size = 32;
    return c;
}

Result<ChatterboxModelConfig> ChatterboxModelConfig::from_dict(Json const& dict) {
    ChatterboxModelConfig c;
    if (!dict.is_object()) return c;
    if (auto it = dict.find("t3_config"); it != dict.end() && it->is_object())
        c.t3_config = TRY(ChatterboxT3Config::from_dict(*it));
    read_int(dict, "s3gen_sr", c.s3gen_sr);
    c.sample_rate = c.s3gen_sr;
    read_int(dict, "sample_rate", c.sample_rate);
    read_text(dict, "model_type", c.model_type);
    read_int(dict, "s3_sr", c.s3_sr);
    read_int(dict, "enc_cond_len", c.enc_cond_len);
    read_int(dict, "dec_cond_len", c.dec_cond_len);
    if (auto it = dict.find("model_path"); it != dict.end() && it->is_string()) c.model_path = it->get<std::string>();
    return c;
}

namespace {

std::vector<std::string> missing_files(std::filesystem::path const& dir, std::vector<char const*> const& names) {
    std::vector<std::string> missing;
    for (char const* name : names) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(dir / name, ec)) missing.emplace_back(name);
    }
    return missing;
}

}  // namespace

std::vector<std::string> missing_model_files(std::filesystem::path const& model_dir) {
    return missing_files(model_dir, {kModelWeightsFile, kTokenizerFile, kConfigFile});
}

std::vector<std::string> missing_speech_tokenizer_files(std::filesystem::path const& tokenizer_dir) {
    return missing_files(tokenizer_dir, {kModelWeightsFile});
}

Result<ChatterboxT3Config> t3_config_from_model_config(Json const& config) {
    if (!config.is_object()) return fail("config.json must be a JSON object");
    if (auto it = config.find("t3_config"); it != config.end() && it->is_object())
        return ChatterboxT3Config::from_dict(*it);
    if (auto it = config.find("multilingual"); it != config.end() && it->is_boolean())
        return it->get<bool>() ? ChatterboxT3Config::multilingual() : ChatterboxT3Config::englishOnly();
    if (auto it = config.find("vocab_size"); it != config.end()) {
        bool multi = it->is_number_integer() && integral(config, "vocab_size") == int64_t(2454);
        return multi ? ChatterboxT3Config::multilingual() : ChatterboxT3Config::englishOnly();
    }
    return ChatterboxT3Config::englishOnly();
}

Result<ChatterboxT3Config> load_t3_config(std::filesystem::path const& model_dir) {
    std::filesystem::path const path = model_dir / kConfigFile;
    std::string text = TRY(platform::fs::read_file(path, {.max_bytes = platform::fs::kMaxSettingsBytes}));
    auto parsed = platform::json::parse_value(text);
    if (!parsed) return fail("Failed to parse '{}': {}", path.string(), parsed.error());
    return t3_config_from_model_config(*parsed);
}

}  // namespace tarnik::chatterbox
