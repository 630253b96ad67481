#include "tarnik/chatterbox/config.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"

namespace tarnik::chatterbox {
namespace {

TEST(ChatterboxConfig, Presets) {
    ChatterboxT3Config const en = ChatterboxT3Config::englishOnly();
    EXPECT_EQ(en.text_tokens_dict_size, 704);
    EXPECT_EQ(en.speech_tokens_dict_size, 8194);
    EXPECT_EQ(en.start_speech_token, 6561);
    EXPECT_EQ(en.stop_speech_token, 6562);
    EXPECT_EQ(en.max_text_tokens, 2048);
    EXPECT_EQ(en.max_speech_tokens, 4096);
    EXPECT_EQ(en.llama_config_name, "Llama_520M");
    EXPECT_FALSE(en.is_multilingual());
    ChatterboxT3Config ml = ChatterboxT3Config::multilingual();
    EXPECT_TRUE(ml.is_multilingual());
    ml.text_tokens_dict_size = 704;
    EXPECT_EQ(ml, en);  // the presets differ only in the text vocabulary

    auto const& llama = ChatterboxLlama520MConfig::shared();
    EXPECT_EQ(&llama, &ChatterboxLlama520MConfig::shared());
    EXPECT_EQ(llama, ChatterboxLlama520MConfig{});
    EXPECT_EQ(llama.hidden_size, 1024);
    EXPECT_EQ(llama.num_hidden_layers, 30);
    EXPECT_EQ(llama.rope_theta, 500000.0f);
    EXPECT_EQ(llama.rope_scaling_original_max_position_embeddings, 8192.0f);
    EXPECT_EQ(ChatterboxLlama520MConfig::tiny().hidden_size,
              ChatterboxLlama520MConfig::tiny().num_attention_heads * ChatterboxLlama520MConfig::tiny().head_dim);
    EXPECT_EQ(ChatterboxS3TokenizerV2Config{}.n_audio_state, 1280);
    EXPECT_EQ(ChatterboxS3TokenizerV2Config::tiny().n_mels, 128);
    EXPECT_EQ(ChatterboxVoiceEncConfig{}.ve_partial_frames, 160);
    EXPECT_EQ(ChatterboxVoiceEncConfig::tiny().speaker_embed_size, 256);
}

struct DictCase {
    char const* name;
    char const* json;
    int64_t vocab;  // 0: the error
    bool emotion_adv = true;
};

class ChatterboxConfigFromDict : public ::testing::TestWithParam<DictCase> {};

TEST_P(ChatterboxConfigFromDict, Table) {
    DictCase const& c = GetParam();
    auto r = ChatterboxT3Config::from_dict(Json::parse(c.json));
    if (c.vocab == 0) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "missing required key: text_tokens_dict_size");
        return;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text_tokens_dict_size, c.vocab);
    EXPECT_EQ(r->emotion_adv, c.emotion_adv);
}

INSTANTIATE_TEST_SUITE_P(
    All, ChatterboxConfigFromDict,
    ::testing::Values(DictCase{"only_vocab", R"({"text_tokens_dict_size": 704})", 704},
                      DictCase{"integral_float", R"({"text_tokens_dict_size": 2454.0})", 2454},
                      DictCase{"fractional", R"({"text_tokens_dict_size": 704.5})", 0},
                      DictCase{"text_vocab", R"({"text_tokens_dict_size": "704"})", 0},
                      DictCase{"missing", R"({"emotion_adv": false})", 0},
                      DictCase{"emotion_text", R"({"text_tokens_dict_size": 704, "emotion_adv": "false"})", 704, true},
                      DictCase{"emotion_bool", R"({"text_tokens_dict_size": 704, "emotion_adv": false})", 704, false}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ChatterboxConfig, FromDictKeepsPresetValuesForWrongTypes) {
    auto r = ChatterboxT3Config::from_dict(Json::parse(
        R"({"text_tokens_dict_size": 100, "max_text_tokens": "9", "speech_cond_prompt_len": 0, "input_pos_emb": 3,
            "encoder_type": "other", "use_perceiver_resampler": 0})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->max_text_tokens, 2048);
    EXPECT_EQ(r->speech_cond_prompt_len, 0);
    EXPECT_EQ(r->input_pos_emb, "learned");
    EXPECT_EQ(r->encoder_type, "other");
    EXPECT_TRUE(r->use_perceiver_resampler);
}

TEST(ChatterboxConfig, ModelConfigDefaults) {
    auto d = ChatterboxModelConfig::from_dict(Json::parse("{}"));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, ChatterboxModelConfig{});
    auto r = ChatterboxModelConfig::from_dict(Json::parse(R"({"s3gen_sr": 22050, "model_path": 3, "s3_sr": "x"})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sample_rate, 22050);  // follows s3gen_sr
    EXPECT_EQ(r->s3_sr, 16000);
    EXPECT_FALSE(r->model_path);
    auto bad = ChatterboxModelConfig::from_dict(Json::parse(R"({"t3_config": {}})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "missing required key: text_tokens_dict_size");
    auto other = ChatterboxModelConfig::from_dict(Json::parse(R"({"t3_config": [1]})"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->t3_config, ChatterboxT3Config::englishOnly());
}

struct ConfigJsonCase {
    char const* name;
    char const* json;
    int64_t vocab;  // 0: the error
    char const* error = "";
};

class ChatterboxConfigJson : public ::testing::TestWithParam<ConfigJsonCase> {};

TEST_P(ChatterboxConfigJson, Table) {
    ConfigJsonCase const& c = GetParam();
    auto dir = platform::fs::TempDir::create("chatter-config");
    ASSERT_TRUE(dir) << dir.error();
    ASSERT_TRUE(platform::fs::write_file_atomic(dir->path() / "config.json", c.json));
    auto r = load_t3_config(dir->path());
    if (c.vocab == 0) {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        return;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text_tokens_dict_size, c.vocab);
}

INSTANTIATE_TEST_SUITE_P(
    All, ChatterboxConfigJson,
    ::testing::Values(ConfigJsonCase{"empty_object", "{}", 704},
                      ConfigJsonCase{"multilingual", R"({"multilingual": true})", 2454},
                      ConfigJsonCase{"not_multilingual", R"({"multilingual": false, "vocab_size": 2454})", 704},
                      ConfigJsonCase{"vocab_2454", R"({"vocab_size": 2454})", 2454},
                      ConfigJsonCase{"vocab_2000", R"({"vocab_size": 2000})", 704},
                      ConfigJsonCase{"vocab_text", R"({"vocab_size": "2454"})", 704},
                      ConfigJsonCase{"multilingual_text", R"({"multilingual": "yes", "vocab_size": 2454})", 2454},
                      ConfigJsonCase{"t3_config", R"({"t3_config": {"text_tokens_dict_size": 2454}, "vocab_size": 1})", 2454},
                      ConfigJsonCase{"t3_config_empty", R"({"t3_config": {}})", 0, "missing required key: text_tokens_dict_size"},
                      ConfigJsonCase{"array", "[1, 2]", 0, "config.json must be a JSON object"},
                      ConfigJsonCase{"string", R"("text")", 0, "config.json must be a JSON object"},
                      ConfigJsonCase{"malformed", "{\"a\": ", 0, "config.json"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ChatterboxConfig, UnreadableConfigNamesTheFile) {
    auto dir = platform::fs::TempDir::create("chatter-config");
    ASSERT_TRUE(dir) << dir.error();
    auto r = load_t3_config(dir->path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find((dir->path() / "config.json").string()), std::string::npos) << r.error();
}

TEST(ChatterboxConfig, MissingFilesInCheckingOrder) {
    auto dir = platform::fs::TempDir::create("chatter-config");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(missing_model_files(dir->path()),
              (std::vector<std::string>{"model.safetensors", "tokenizer.json", "config.json"}));
    ASSERT_TRUE(platform::fs::write_file_atomic(dir->path() / "tokenizer.json", "{}"));
    std::filesystem::create_directory(dir->path() / "config.json");  // a directory is not the file
    EXPECT_EQ(missing_model_files(dir->path()), (std::vector<std::string>{"model.safetensors", "config.json"}));
    EXPECT_EQ(missing_speech_tokenizer_files(dir->path()), std::vector<std::string>{"model.safetensors"});
}

}  // namespace
}  // namespace tarnik::chatterbox
