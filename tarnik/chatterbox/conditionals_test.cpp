#include "tarnik/chatterbox/conditionals.h"

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/chatterbox/config.h"
#include "tarnik/chatterbox/resample.h"
#include "tarnik/chatterbox/s3_tokenizer.h"
#include "tarnik/chatterbox/testing/fixtures.h"
#include "tarnik/chatterbox/testing/golden.h"
#include "tarnik/chatterbox/voice_encoder.h"

namespace tarnik::chatterbox {
namespace {

namespace tn = platform::tensor;

// Stands in for the token-to-mel model: records what it was given and answers entries of the
// documented shapes (prompt_feat at 50 frames per second of the 24 kHz clip).
class StandInEmbedder : public ReferenceEmbedder {
public:
    Result<ChatterboxGenRef> embed_ref(Tensor const& wav24k, int sample_rate, Tensor const& tokens) const override {
        seen_samples = wav24k.shape(0);
        seen_rate = sample_rate;
        seen_tokens = tokens.shape(1);
        int64_t const frames = wav24k.shape(0) / 480;
        return ChatterboxGenRef{{"prompt_token", tokens},
                                {"prompt_token_len", tn::from_vector<int64_t>({tokens.shape(1)})},
                                {"prompt_feat", tn::ones({1, frames, 80})},
                                {"prompt_feat_len", tn::from_vector<int64_t>({frames})},
                                {"embedding", tn::ones({1, 192})}};
    }
    mutable int64_t seen_samples = 0, seen_tokens = 0;
    mutable int seen_rate = 0;
};

class ChatterboxConditioning : public ::testing::Test {
protected:
    void SetUp() override {
        ChatterboxS3TokenizerV2 probe("speech_tokenizer_v2_25hz", ChatterboxS3TokenizerV2Config::tiny());
        ::testing::internal::CaptureStderr();
        auto tok = load_s3_tokenizer(testing::random_parameters(probe, "", 3), ChatterboxS3TokenizerV2Config::tiny());
        ChatterboxVoiceEncoder ve_probe(ChatterboxVoiceEncConfig::tiny());
        auto ve = load_voice_encoder(testing::random_parameters(ve_probe, "ve.", 4, 0.3f), ChatterboxVoiceEncConfig::tiny());
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(tok && ve);
        m_tokenizer = std::move(*tok);
        m_ve = std::move(*ve);
    }
    std::unique_ptr<ChatterboxS3TokenizerV2> m_tokenizer;
    std::unique_ptr<ChatterboxVoiceEncoder> m_ve;
};

TEST_F(ChatterboxConditioning, TwelveSecondsAt48k) {
    Tensor clip = testing::test_signal_f32(48000 * 12, 2, 0.5);
    StandInEmbedder embedder;
    auto c = prepare_conditionals(tn::expand_dims(clip, 0), 48000, 0.3f, ChatterboxT3Config::englishOnly(), *m_tokenizer,
                                  embedder, *m_ve);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(embedder.seen_samples, 240000);  // the 24 kHz copy cut to 10 s
    EXPECT_EQ(embedder.seen_rate, 24000);
    EXPECT_EQ(embedder.seen_tokens, 250);
    ASSERT_TRUE(c->t3.cond_prompt_speech_tokens);
    EXPECT_EQ(c->t3.cond_prompt_speech_tokens->shape(), (tn::Shape{1, 150}));
    EXPECT_EQ(c->t3.cond_prompt_speech_tokens->dtype(), tn::Dtype::i32);
    EXPECT_EQ(c->gen.at("prompt_token_len").dtype(), tn::Dtype::i32);
    EXPECT_EQ(c->gen.at("prompt_feat").dtype(), tn::Dtype::f32);
    EXPECT_NEAR(c->t3.emotion_adv->item<float>(), 0.3f, 1e-7);
    // The voice encoder saw the whole 12 s at 16 kHz.
    Tensor whole16 = s3gen_resampleAudio(clip, 48000, 16000).value();
    Tensor expected = tn::mean(m_ve->embedsFromWavs({whole16}, 16000, false, 32, 20.0f, 0.5f, std::nullopt, 0.8f).value(), 0, true);
    EXPECT_LE(tn::max_abs_diff(c->t3.speaker_emb, expected), 1e-6);
    EXPECT_EQ(c->t3.speaker_emb.shape(), (tn::Shape{1, 256}));
}

TEST_F(ChatterboxConditioning, ThreeSecondsAt16kAndPromptLimits) {
    Tensor clip = testing::test_signal_f32(48000, 1, 0.5);
    StandInEmbedder embedder;
    auto c = prepare_conditionals(clip, 16000, 0.5f, ChatterboxT3Config::englishOnly(), *m_tokenizer, embedder, *m_ve);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->t3.cond_prompt_speech_tokens->shape(), (tn::Shape{1, 75}));
    EXPECT_EQ(embedder.seen_samples, 72000);
    ChatterboxT3Config none = ChatterboxT3Config::englishOnly();
    none.speech_cond_prompt_len = 0;
    auto empty = prepare_conditionals(clip, 16000, 0.5f, none, *m_tokenizer, embedder, *m_ve);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->t3.cond_prompt_speech_tokens->shape(), (tn::Shape{1, 0}));
    auto stereo = prepare_conditionals(tn::zeros({2, 100}), 16000, 0.5f, none, *m_tokenizer, embedder, *m_ve);
    ASSERT_FALSE(stereo);
    EXPECT_EQ(stereo.error(), "reference audio must be one channel of samples, got shape [2, 100]");
}

TEST(ChatterboxConditionalsFile, DefaultsDerivedLengthAndErrors) {
    auto dir = platform::fs::TempDir::create("chatter-conds");
    ASSERT_TRUE(dir) << dir.error();
    auto missing = load_conditionals(dir->path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "conds.safetensors not found at " + (dir->path() / "conds.safetensors").string());

    ASSERT_TRUE(tn::write_safetensors(dir->path() / "conds.safetensors",
                                      {{"gen.prompt_feat", tn::ones({1, 500, 80}, tn::Dtype::f16)},
                                       {"gen.prompt_token", tn::ones({1, 250}, tn::Dtype::i32)},
                                       {"other.key", tn::ones({1})}}));
    auto c = load_conditionals(dir->path());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(tn::max(tn::abs(c->t3.speaker_emb)).item<float>(), 0.0f);
    EXPECT_EQ(c->t3.speaker_emb.shape(), (tn::Shape{1, 256}));
    EXPECT_FALSE(c->t3.cond_prompt_speech_tokens);
    EXPECT_EQ(c->t3.emotion_adv->item<float>(), 0.5f);
    EXPECT_EQ(c->gen.at("prompt_feat_len").to_vector<int32_t>(), std::vector<int32_t>{500});
    EXPECT_EQ(c->gen.at("prompt_feat").dtype(), tn::Dtype::f32);
    EXPECT_EQ(c->gen.size(), 3u);

    ASSERT_TRUE(tn::write_safetensors(dir->path() / "conds.safetensors",
                                      {{"t3.speaker_emb", tn::full({256}, 0.1)},
                                       {"t3.cond_prompt_speech_tokens", tn::full({1, 3}, 7.0)},
                                       {"t3.emotion_adv", tn::full({1, 1, 1}, 0.7)}}));
    auto full = load_conditionals(dir->path());
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->t3.speaker_emb.shape(), (tn::Shape{1, 256}));
    EXPECT_EQ(full->t3.cond_prompt_speech_tokens->to_vector<int32_t>(), (std::vector<int32_t>{7, 7, 7}));
    EXPECT_NEAR(full->t3.emotion_adv->item<float>(), 0.7f, 1e-7);

    ASSERT_TRUE(tn::write_safetensors(dir->path() / "conds.safetensors", {{"t3.speaker_emb", tn::ones({1, 255})}}));
    auto bad = load_conditionals(dir->path());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("\"t3.speaker_emb\" has shape [1, 255]"), std::string::npos) << bad.error();
    ASSERT_TRUE(tn::write_safetensors(dir->path() / "conds.safetensors",
                                      {{"t3.cond_prompt_speech_tokens", tn::full({1, 2}, 1.5)}}));
    EXPECT_FALSE(load_conditionals(dir->path()));
}

}  // namespace
}  // namespace tarnik::chatterbox
