#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "tarnik/gemma3/config.h"

namespace tarnik::gemma3 {
namespace {

Gemma3TextConfig read(char const* json) { return Gemma3TextConfig::from_dictionary(Json::parse(json)); }

TEST(Gemma3TextConfig, KeysAreReadOneByOneWithTheirDefaults) {
    Gemma3TextConfig d = read(R"({"model_type": "gemma3_text"})");
    EXPECT_EQ(d, Gemma3TextConfig{});
    EXPECT_EQ(d.hiddenSize, 1152);
    EXPECT_EQ(d.slidingWindowPattern, 6);
    EXPECT_EQ(d.rmsNormEps, 1e-6f);
    EXPECT_EQ(read(R"({"hidden_size": 640.0})").hiddenSize, 640);
    EXPECT_EQ(read(R"({"hidden_size": 640.9})").hiddenSize, 640);
    EXPECT_EQ(read(R"({"hidden_size": "640"})").hiddenSize, 1152);
    EXPECT_EQ(read(R"({"hidden_size": 1e30})").hiddenSize, 1152);
    EXPECT_EQ(read(R"({"rope_global_base_freq": 5.0, "rope_theta": 7.0})").ropeGlobalBaseFreq, 5.0f);
    EXPECT_EQ(read(R"({"rope_theta": 7.0})").ropeGlobalBaseFreq, 7.0f);
    EXPECT_EQ(read(R"({"rope_global_base_freq": "x", "rope_theta": 7.0})").ropeGlobalBaseFreq, 1000000.0f);
    EXPECT_EQ(read(R"({"_sliding_window_pattern": 3})").slidingWindowPattern, 3);
    EXPECT_EQ(read(R"({"sliding_window_pattern": null, "_sliding_window_pattern": 3})").slidingWindowPattern, 6);
    EXPECT_EQ(read(R"({"rope_traditional": 1})").ropeTraditional, false);
    EXPECT_EQ(read(R"({"model_type": 3})").modelType, "gemma3_text");
}

TEST(Gemma3TextConfig, LoadRefusesATopLevelThatIsNotAnObject) {
    auto dir = platform::fs::TempDir::create("gemma3-config");
    ASSERT_TRUE(dir);
    std::ofstream(dir->path() / "config.json") << "[1, 2]";
    auto c = Gemma3TextConfig::load(dir->path() / "config.json");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "config.json must be a JSON object");
    EXPECT_FALSE(Gemma3TextConfig::load(dir->path() / "missing.json"));
}

TEST(Gemma3TextConfig, SettingsNoNetworkCanBeBuiltFromAreRefusedNamingTheKey) {
    struct Case {
        char const* json;
        char const* message;
    } cases[] = {
        {R"({"sliding_window_pattern": 0})", "config.json: sliding_window_pattern must be at least 1, got 0"},
        {R"({"num_key_value_heads": 0})", "config.json: num_key_value_heads must be at least 1, got 0"},
        {R"({"num_attention_heads": 4, "num_key_value_heads": 3})",
         "config.json: num_key_value_heads (3) must divide num_attention_heads (4)"},
        {R"({"vocab_size": 0})", "config.json: vocab_size must be at least 1, got 0"},
        {R"({"num_hidden_layers": -2})", "config.json: num_hidden_layers must be at least 1, got -2"},
        {R"({"hidden_size": 4000000})", "config.json: hidden_size is too large: 4000000"},
        {R"({"head_dim": 15})", "config.json: head_dim must be even, got 15"},
    };
    for (auto const& c : cases) {
        auto r = read(c.json).check();
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_TRUE(read("{}").check());
}

}  // namespace
}  // namespace tarnik::gemma3
