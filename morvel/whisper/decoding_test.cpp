// The decoding attempt: the step's logit shaping on crafted logits (one table), forced tokens and
// the choice, then whole attempts on the tiny random folder.

#include <gtest/gtest.h>

#include "morvel/whisper/decoding.h"
#include "morvel/whisper/whisper_fixture_test_util.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"

namespace morvel::whisper::variant {
namespace {

namespace pt = platform::tensor;

// Vocabulary of 12: text 0..3, end-of-text 4, no-timestamps 5, timestamps 6..11.
struct ShapeCase {
    char const* name;
    std::vector<uint32_t> generated;
    float text_logit;  // raw logit of ids below 6 (timestamps are 0)
    int32_t max_initial;
    bool timestamps;
    std::vector<uint32_t> allowed;
};

class DecodingStepRules : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(DecodingStepRules, Table) {
    auto const& c = GetParam();
    std::vector<float> raw(12, 0.0f), mask(12, 0.0f);
    for (int i = 0; i < 6; ++i) raw[size_t(i)] = c.text_logit;
    std::vector<uint32_t> tokens{3, 3};
    tokens.insert(tokens.end(), c.generated.begin(), c.generated.end());
    StepRules const rules{12, 4, 6, 5, c.max_initial, c.timestamps};
    auto const out = shape_logits(raw, mask, tokens, 2, rules);
    std::vector<uint32_t> allowed;
    for (uint32_t i = 0; i < 12; ++i)
        if (out[i] > -1e8f) allowed.push_back(i);
    EXPECT_EQ(allowed, c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    All, DecodingStepRules,
    ::testing::Values(
        ShapeCase{"first_is_a_bounded_timestamp", {}, 5.0f, 2, true, {6, 7, 8}},
        ShapeCase{"first_timestamp_unbounded", {}, 5.0f, -1, true, {6, 7, 8, 9, 10, 11}},
        ShapeCase{"after_a_single_first_timestamp", {7}, 5.0f, 2, true, {0, 1, 2, 3, 4}},
        ShapeCase{"text_after_timestamp_never_lower", {7, 1}, 5.0f, 2, true, {0, 1, 2, 3, 4, 7, 8, 9, 10, 11}},
        ShapeCase{"text_then_timestamp_wants_timestamp_or_end", {7, 1, 8}, 5.0f, 2, true, {4, 8, 9, 10, 11}},
        ShapeCase{"two_timestamps_in_a_row", {7, 1, 8, 8}, 5.0f, 2, true, {0, 1, 2, 3, 4}},
        ShapeCase{"timestamp_mass_wins", {7, 1}, 0.0f, 2, true, {7, 8, 9, 10, 11}},
        ShapeCase{"no_timestamp_rules", {7, 1, 8}, 5.0f, 2, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(DecodingChoice, ForcedGreedyAndSampled) {
    std::vector<std::vector<std::optional<uint32_t>>> const forced{{1}, {2, std::nullopt}, {std::nullopt, 3},
                                                                   {2, 99}, {2, 7}, {2, 8}};
    EXPECT_EQ(forced_token(forced, 2, 12), 7u);  // short, null and out-of-vocabulary pairs are skipped
    EXPECT_EQ(forced_token(forced, 1, 12), std::nullopt);
    std::vector<float> const logits{1.f, 3.f, 3.f, -1.f};
    EXPECT_EQ(choose_token(logits, 0.0f, nullptr), 1u);  // the first of equal maxima
    std::vector<float> const u{0.5f, 1e-9f, 0.5f, 1.0f};
    // u = 1 clamps to 0.999999: noise 13.8 makes the -1 logit win at T = 1.
    EXPECT_EQ(choose_token(logits, 1.0f, &u), 3u);
}

class DecodingAttempt : public ::testing::Test {
protected:
    void SetUp() override {
        auto const folder = morvel::test::whisper_folder("tiny-F32", {"--dtype", "F32"});
        ASSERT_TRUE(folder) << folder.error();
        auto data = model_data::ModelData::from_path(folder->string());
        ASSERT_TRUE(data) << data.error().text();
        auto e = TensorVariant::from_model_data(std::move(*data), Dtype::f32);
        ASSERT_TRUE(e) << e.error().text();
        ASSERT_TRUE(e->load_weights(folder->string()));
        engine.emplace(std::move(*e));
        features = engine->encoder.forward(pt::multiply(pt::random::normal({1, 80, 3000}), pt::scalar(0.5)));
        engine->decoder.prepare_cross_kv(features);
        options.log_prob_threshold = -1.0f;
        options.no_speech_threshold = 0.6f;
    }
    DecodingResult attempt() {
        auto r = decode_tokens_from_audio_features(*engine, features, std::nullopt, options, generator);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : DecodingResult{};
    }
    std::optional<TensorVariant> engine;
    Tensor features;
    DecodingOptions options;
    pt::random::Generator generator{1};
};

TEST_F(DecodingAttempt, GreedyBudgetEndOfTextAndLimits) {
    engine->model_data.generation_config.max_length = 40;
    auto const r = attempt();
    EXPECT_EQ(r.sample_begin, 4u);
    EXPECT_EQ(std::vector<uint32_t>(r.tokens.begin(), r.tokens.begin() + 4),
              (std::vector<uint32_t>{50257, 50258, 50359, 50363}));
    EXPECT_LE(r.seq_len, 40u);
    EXPECT_EQ(r.seq_len, r.tokens.size());
    EXPECT_LT(r.sum_logprob, 0.0f);
    EXPECT_GT(r.no_speech_prob, 0.0f);
    EXPECT_FALSE(r.cross_attention.has_value());
    EXPECT_TRUE(engine->first_step_mask && engine->suppression_mask && engine->token_index_range);
    // The same window again gives the same greedy attempt (fresh self cache, same cross K/V).
    EXPECT_EQ(attempt().tokens, r.tokens);

    // The first generated token as end-of-text: counted in sum_logprob, not appended.
    ASSERT_GT(r.seq_len, 4u);
    engine->model_data.generation_config.eos_token_id = r.tokens[4];
    auto const stopped = attempt();
    EXPECT_EQ(stopped.seq_len, 4u);
    EXPECT_LT(stopped.sum_logprob, 0.0f);

    engine->model_data.generation_config.max_length = 4;
    auto const none = attempt();
    EXPECT_EQ(none.seq_len, 4u);
    EXPECT_EQ(none.sum_logprob, 0.0f);
    EXPECT_EQ(none.no_speech_prob, 0.0f);
}

TEST_F(DecodingAttempt, ForcedSampledPromptAndAttention) {
    engine->model_data.generation_config.max_length = 24;
    engine->model_data.generation_config.forced_decoder_ids = {{4, 220}};
    auto const forced = attempt();
    ASSERT_GT(forced.seq_len, 4u);
    EXPECT_EQ(forced.tokens[4], 220u);  // the blank, which the first step's mask forbids

    options.temperature = 1.0f;
    generator.seed(5);
    auto const a = attempt();
    generator.seed(5);
    EXPECT_EQ(attempt().tokens, a.tokens);

    options.temperature = 0.0f;
    options.prompt_tokens = std::vector<uint32_t>(500, 300);
    auto const prompted = attempt();
    EXPECT_EQ(prompted.sample_begin, 1u + 11u + 4u);  // start-of-prev, max_length / 2 - 1, initial
    EXPECT_EQ(prompted.tokens[0], 50361u);
    options.prompt_tokens = {51865};
    auto const bad = decode_tokens_from_audio_features(*engine, features, std::nullopt, options, generator);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Morvel error: Prompt token 51865 is not below vocab_size 51865");

    options.prompt_tokens.clear();
    options.word_timestamps = true;
    auto const timed = attempt();
    ASSERT_TRUE(timed.cross_attention.has_value());
    ASSERT_EQ(timed.cross_attention->size(), 2u);
    EXPECT_TRUE((*timed.cross_attention)[0].empty());  // the fixture's heads are all in layer 1
    EXPECT_EQ((*timed.cross_attention)[1].size(), timed.seq_len * 1500);
    EXPECT_GE(timed.tokens[timed.sample_begin], 50364u);  // the first generated token is a timestamp
    engine->model_data.generation_config.alignment_heads = {{9, 0}, {1}, {0, 99}};
    auto const unusable = attempt();
    ASSERT_TRUE(unusable.cross_attention.has_value());
    EXPECT_TRUE((*unusable.cross_attention)[0].empty() && (*unusable.cross_attention)[1].empty());
}

TEST_F(DecodingAttempt, LanguageDetection) {
    // The detected language is the language token of highest probability after [sot, sot], when
    // that probability passes 0.01.
    auto const& tok = engine->model_data.tokenizer;
    Tensor const logits = engine->decoder.forward(
        pt::from_vector(std::vector<int32_t>{int32_t(tok.sot), int32_t(tok.sot)}, {1, 2}), features);
    std::vector<float> const row = pt::reshape(pt::slice(logits, 1, 1, 2), {logits.shape(2)}).to_vector<float>();
    uint32_t best = 0;
    for (auto const& [code, id] : tok.language_tokens)
        if (row[id] > row[best]) best = id;
    auto const detected = detect_language(*engine, features);
    float const top = *std::max_element(row.begin(), row.end());
    double sum = 0;
    for (float x : row) sum += std::exp(double(x - top));
    double const p_best = std::exp(double(row[best] - top)) / sum;
    if (p_best > 0.01) {
        ASSERT_TRUE(detected.has_value());
        EXPECT_EQ(tok.language_tokens.at(*detected), best);
    } else {
        EXPECT_FALSE(detected.has_value());
    }

    auto const english = morvel::test::whisper_folder("w8-en", {"--d-model", "8", "--heads", "2", "--english-only"});
    ASSERT_TRUE(english) << english.error();
    auto data = model_data::ModelData::from_path(english->string());
    ASSERT_TRUE(data);
    auto e = TensorVariant::from_model_data(std::move(*data), Dtype::f32);
    ASSERT_TRUE(e);
    EXPECT_FALSE(detect_language(*e, pt::zeros({1, 1500, 8})).has_value());
}

}  // namespace
}  // namespace morvel::whisper::variant

namespace morvel::whisper::variant {
namespace {

TEST_F(DecodingAttempt, BudgetWithFiveInitialTokensAndRawLogProbabilities) {
    // Start-of-previous, one prompt token, start, language, task: 5 initial tokens, 443 steps.
    options.word_timestamps = true;
    options.prompt_tokens = {300};
    engine->model_data.generation_config.eos_token_id = 51865;  // never chosen: the budget ends it
    auto const r = attempt();
    EXPECT_EQ(r.sample_begin, 5u);
    EXPECT_EQ(r.seq_len - r.sample_begin, 443u);
    EXPECT_EQ(r.token_probs.size(), 443u);

    // The blank is masked at the first step; forced there, its log-probability still comes from
    // the raw logits, not from the -10000 the mask adds.
    options.word_timestamps = false;
    options.prompt_tokens.clear();
    engine->model_data.generation_config.max_length = 5;
    engine->model_data.generation_config.forced_decoder_ids = {{4, 220}};
    auto const forced = attempt();
    ASSERT_EQ(forced.seq_len, 5u);
    EXPECT_EQ(forced.tokens[4], 220u);
    EXPECT_LT(forced.sum_logprob, 0.0f);
    EXPECT_GT(forced.sum_logprob, -100.0f);
}

}  // namespace
}  // namespace morvel::whisper::variant
