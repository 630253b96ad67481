#include "tarnik/wav2vec2/config.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "tarnik/wav2vec2/frames.h"

namespace tarnik::wav2vec2 {
namespace {

Wav2Vec2Config read(char const* text) {
    auto c = Wav2Vec2Config::from(nlohmann::json::parse(text));
    EXPECT_TRUE(c) << c.error();
    return c.value_or(Wav2Vec2Config{});
}

TEST(Wav2Vec2ConfigRead, DefaultsAndTolerantFields) {
    Wav2Vec2Config d = read("{}");
    EXPECT_EQ(d, Wav2Vec2Config{});
    EXPECT_EQ(d.model_type, "wav2vec2");
    EXPECT_EQ(d.output_hidden_size, 768);
    EXPECT_EQ(d.inputs_to_logits_ratio(), 320);
    EXPECT_TRUE(d.validate());

    EXPECT_EQ(read(R"({"hidden_size": 1024})").output_hidden_size, 1024);
    EXPECT_EQ(read(R"({"hidden_size": 1024, "output_hidden_size": 512})").output_hidden_size, 512);
    EXPECT_EQ(read(R"({"vocab_size": "40"})").vocab_size, 32);
    EXPECT_EQ(read(R"({"vocab_size": 40.9})").vocab_size, 40);
    EXPECT_EQ(read(R"({"vocab_size": -7.9})").vocab_size, -7);
    EXPECT_EQ(read(R"({"vocab_size": null})").vocab_size, 32);
    EXPECT_EQ(read(R"({"conv_stride": [5.0, 2.5, 2]})").conv_stride, (std::vector<int64_t>{5, 2, 2}));
    EXPECT_EQ(read(R"({"conv_stride": [5, "2"]})").conv_stride, Wav2Vec2Config{}.conv_stride);
    EXPECT_EQ(read(R"({"layer_norm_eps": 1e-12})").layer_norm_eps, static_cast<float>(1e-12));
    EXPECT_EQ(read(R"({"adapter_attn_dim": 64})").adapter_attn_dim, 64);
    EXPECT_FALSE(read(R"({"adapter_attn_dim": "64"})").adapter_attn_dim);
    EXPECT_EQ(read(R"({"conv_stride": []})").inputs_to_logits_ratio(), 1);
}

TEST(Wav2Vec2ConfigRead, RefusalsNameTheirKey) {
    struct Case {
        char const* json;
        char const* error;
    };
    for (Case const& c : {
             Case{R"({"conv_dim": [512, 512]})",
                  "conv parameter length mismatch: len(conv_dim)=2, len(conv_stride)=7, len(conv_kernel)=7"},
             Case{R"({"conv_dim": [], "conv_stride": [], "conv_kernel": []})", "conv_dim must not be empty"},
             Case{R"({"conv_kernel": [10, 3, 0, 3, 3, 2, 2]})", "conv_kernel[2] must be at least 1 (got 0)"},
             Case{R"({"conv_stride": [5, 2, 2, 2, 2, 2, -1]})", "conv_stride[6] must be at least 1 (got -1)"},
             Case{R"({"num_attention_heads": 0})", "num_attention_heads must be at least 1 (got 0)"},
             Case{R"({"num_attention_heads": 5})", "hidden_size 768 is not divisible by num_attention_heads 5"},
             Case{R"({"num_conv_pos_embedding_groups": 0})", "num_conv_pos_embedding_groups must be at least 1 (got 0)"},
             Case{R"({"num_conv_pos_embedding_groups": 7})",
                  "hidden_size 768 is not divisible by num_conv_pos_embedding_groups 7"},
             Case{R"({"num_hidden_layers": -1})", "num_hidden_layers must not be negative (got -1)"},
             Case{R"({"vocab_size": 0})", "vocab_size must be at least 1 (got 0)"},
             Case{R"({"add_adapter": true, "output_hidden_size": 1024})",
                  "add_adapter with output_hidden_size 1024 other than hidden_size 768 is not supported"},
             Case{R"({"vocab_size": 18446744073709551615})", "vocab_size 18446744073709551615 does not fit a 64-bit integer"},
             Case{R"({"hidden_size": 1e30})", "hidden_size 1e+30 does not fit a 64-bit integer"},
             Case{R"({"conv_dim": [512, 1e19]})", "conv_dim 1e+19 does not fit a 64-bit integer"},
             Case{R"([1, 2])", "config.json must be a JSON object"},
         }) {
        auto dir = *platform::fs::TempDir::create("w2v2-config");
        ASSERT_TRUE(platform::fs::write_file_atomic(dir.path() / "config.json", c.json));
        auto r = Wav2Vec2Config::load_from_directory(dir.path());
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
    auto none = Wav2Vec2Config::load_from_directory("/nonexistent-w2v2");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("Failed to read '/nonexistent-w2v2/config.json'")) << none.error();
}

TEST(Wav2Vec2Frames, FrameCountsAndNormalisation) {
    Wav2Vec2Config d;
    std::vector<int64_t> lengths{399, 400, 720, 16000, 480000, 5};
    EXPECT_EQ(feature_output_lengths(lengths, d), (std::vector<int64_t>{0, 1, 2, 49, 1499, 0}));
    EXPECT_EQ(feature_output_lengths(lengths, d, 40), (std::vector<int64_t>{0, 1, 2, 40, 40, 0}));
    EXPECT_EQ(receptive_field(d), 400);

    struct Case {
        std::vector<float> x;
        std::optional<std::vector<float>> mask;
        float pad;
        std::vector<float> out;
    };
    for (Case const& c : {
             Case{{3, 3, 3}, std::nullopt, 0, {0, 0, 0}},
             Case{{1, 2, 3}, std::nullopt, 0, {-1.2247449f, 0, 1.2247449f}},
             Case{{1, 2, 3}, std::vector<float>{1, 1, 0}, 0, {-1, 1, 0}},
             Case{{1, 2, 3}, std::vector<float>{0, 0, 0}, 7, {7, 7, 7}},
             Case{{1, 2, 3}, std::vector<float>{0, 1, 1}, -1, {-1, 1, -1}},
         }) {
        std::optional<std::span<float const>> mask;
        if (c.mask) mask = std::span<float const>(*c.mask);
        auto out = normalize_per_utterance(c.x, mask, c.pad);
        ASSERT_EQ(out.size(), c.out.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-5) << i;
    }
}

}  // namespace
}  // namespace tarnik::wav2vec2
