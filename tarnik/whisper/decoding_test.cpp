#include "tarnik/whisper/decoding.h"

#include <cmath>
#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "tarnik/whisper/testing/scripted.h"

namespace tarnik::whisper {
namespace {

using testing::kSmallVocab;
using testing::prefer;

WhisperDecodingOptions options() {
    WhisperDecodingOptions o;
    o.suppressTokens = std::vector<int64_t>{-1};
    return o;
}

TEST(WhisperDecodingTask, InitialTokensAndLimits) {
    auto tok = testing::small_tokenizer();
    ASSERT_EQ(tok.sotSequence.size(), 3u);
    WhisperDecodingTask plain(tok, options(), 448, kSmallVocab, 1500);
    EXPECT_EQ(plain.sampleBegin(), 3);
    EXPECT_EQ(plain.sotIndex(), 0);
    EXPECT_EQ(plain.maxNewTokens(), 224);

    auto o = options();
    o.prompt = {1, 2, 3, 4, 5};
    WhisperDecodingTask prompted(tok, o, 448, kSmallVocab, 1500);
    EXPECT_EQ(prompted.initialTokens(),
              (std::vector<int64_t>{tok.sotPrev, 1, 2, 3, 4, 5, tok.sot, tok.sot + 1, tok.transcribe}));
    EXPECT_EQ(prompted.sampleBegin(), 9);
    EXPECT_EQ(prompted.sotIndex(), 6);

    o.prompt.assign(300, 7);
    o.prompt.back() = 8;
    WhisperDecodingTask long_prompt(tok, o, 448, kSmallVocab, 1500);
    EXPECT_EQ(long_prompt.sampleBegin(), 1 + 223 + 3);
    EXPECT_EQ(long_prompt.initialTokens()[223], 8);
    EXPECT_EQ(long_prompt.maxNewTokens(), 220);
}

struct SuppressCase {
    char const* name;
    std::optional<std::vector<int64_t>> given;
    bool non_speech;
    bool five;
};
class WhisperSuppressTokens : public ::testing::TestWithParam<SuppressCase> {};
TEST_P(WhisperSuppressTokens, List) {
    auto const& c = GetParam();
    auto tok = testing::small_tokenizer();
    auto o = options();
    o.suppressTokens = c.given;
    WhisperDecodingTask task(tok, o, 448, kSmallVocab, 1500);
    std::set<int64_t> expected{tok.transcribe, tok.translate, tok.sot, tok.sotPrev, tok.sotLM, tok.noSpeech};
    if (c.non_speech)
        for (int64_t id : tok.nonSpeechTokens()) expected.insert(id);
    if (c.five) expected.insert(5);
    EXPECT_EQ(task.suppressTokenIds(), std::vector<int64_t>(expected.begin(), expected.end()));
}
INSTANTIATE_TEST_SUITE_P(All, WhisperSuppressTokens,
                         ::testing::Values(SuppressCase{"minus_one", std::vector<int64_t>{-1}, true, false},
                                           SuppressCase{"absent", std::nullopt, true, false},
                                           SuppressCase{"five_and_minus_one", std::vector<int64_t>{5, -1}, true, true},
                                           SuppressCase{"five", std::vector<int64_t>{5}, false, true}),
                         [](auto const& i) { return std::string(i.param.name); });

// Runs one row with logits preferring `wanted[step]`; returns the tokens fed and the result.
WhisperDecodingResult run_scripted(WhisperDecodingTask const& task, testing::ScriptedSteps::Script script, int64_t rows = 1,
                                   std::vector<pt::Shape>* inputs = nullptr) {
    return task.run([&](int64_t r) { return std::make_unique<testing::ScriptedSteps>(script, r, std::vector<float>{}, inputs); });
}

TEST(WhisperDecodingTask, TimestampRules) {
    auto tok = testing::small_tokenizer();
    int64_t const tb = tok.timestampBegin;
    // The first token must be a timestamp; right after it text must follow; a timestamp that
    // would go back in time is replaced by the lowest allowed one; after text and a timestamp
    // another timestamp follows; after a closed pair, text again.
    auto script = [&](int64_t step, int64_t) -> std::vector<float> {
        if (step == 0) {
            auto row = prefer(7);
            row[size_t(tb + 5)] = 5;
            return row;
        }
        if (step == 1) return prefer(tb + 3);
        if (step == 2) {
            auto row = prefer(tb + 1);
            row[size_t(tb + 6)] = 5;
            return row;
        }
        if (step == 3) return prefer(tb + 9);
        if (step == 4) return prefer(tb + 12);
        return prefer(tok.eot);
    };
    WhisperDecodingTask task(tok, options(), 448, kSmallVocab, 1500);
    auto r = run_scripted(task, script);
    ASSERT_EQ(r.tokens.size(), 5u);
    EXPECT_EQ(r.tokens[0], tb + 5);
    EXPECT_LT(r.tokens[1], tb);
    EXPECT_EQ(r.tokens[2], tb + 6);
    EXPECT_EQ(r.tokens[3], tb + 9);
    EXPECT_LT(r.tokens[4], tb);

    auto o = options();
    o.maxInitialTimestamp = 1.0f;
    WhisperDecodingTask capped(tok, o, 448, kSmallVocab, 1500);
    auto first = run_scripted(capped, [&](int64_t step, int64_t) { return step == 0 ? prefer(tb + 200) : prefer(tok.eot); });
    ASSERT_FALSE(first.tokens.empty());
    EXPECT_LE(first.tokens[0], tb + 50);
    EXPECT_GE(first.tokens[0], tb);
}

TEST(WhisperDecodingTask, StatisticsAndEnds) {
    auto tok = testing::small_tokenizer();
    int64_t const tb = tok.timestampBegin;
    WhisperDecodingTask task(tok, options(), 448, kSmallVocab, 1500);
    std::vector<pt::Shape> inputs;
    auto r = run_scripted(task, [&](int64_t step, int64_t) { return step == 0 ? prefer(tb) : prefer(tok.eot); }, 1, &inputs);
    EXPECT_EQ(r.tokens, std::vector<int64_t>{tb});
    EXPECT_EQ(r.text, "");
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0], (pt::Shape{1, 3}));
    EXPECT_EQ(inputs[1], (pt::Shape{1, 1}));
    // Two log-probabilities over n + 1 = 3.
    EXPECT_FALSE(std::isnan(r.avgLogprob));
    EXPECT_LT(r.avgLogprob, 0.0f);
    EXPECT_FALSE(std::isnan(r.noSpeechProb));
    EXPECT_NEAR(r.noSpeechProb, 1.0f / float(kSmallVocab), 1e-6);  // uniform start-of-transcript row

    // One position left allows one token; none left gives nothing and NaN statistics.
    auto one = options();
    one.prefix = {1, 2, 3, 4, 5, 6};
    WhisperDecodingTask nearly_full(tok, one, 10, kSmallVocab, 1500);
    EXPECT_EQ(nearly_full.sampleBegin(), 9);
    auto single = run_scripted(nearly_full, [&](int64_t, int64_t) { return prefer(tb + 4); });
    EXPECT_EQ(single.tokens.size(), 1u);
    auto small_ctx = options();
    small_ctx.prompt = {7};
    WhisperDecodingTask full(tok, small_ctx, 5, kSmallVocab, 1500);
    EXPECT_EQ(full.sampleBegin(), 5);
    auto none = run_scripted(full, [&](int64_t, int64_t) { return prefer(tb + 4); });
    EXPECT_TRUE(none.tokens.empty());
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(std::isnan(none.avgLogprob));
    EXPECT_TRUE(std::isnan(none.noSpeechProb));
}

TEST(WhisperDecodingTask, BestOfRowsAndText) {
    auto tok = testing::small_tokenizer();
    int64_t const tb = tok.timestampBegin;
    auto o = options();
    o.bestOf = 5;
    WhisperDecodingTask task(tok, o, 448, kSmallVocab, 1500);
    std::vector<pt::Shape> inputs;
    std::vector<int64_t> plan{tb, 3, 99, 98, tb + 10, tok.eot};
    auto r = run_scripted(task, [&](int64_t step, int64_t) { return prefer(plan[size_t(std::min<int64_t>(step, 5))]); }, 5, &inputs);
    EXPECT_EQ(inputs[0], (pt::Shape{5, 3}));  // the candidates advance as one batch
    EXPECT_EQ(r.tokens, (std::vector<int64_t>{tb, 3, 99, 98, tb + 10}));
    // Half a character keeps the text: it becomes U+FFFD.
    EXPECT_EQ(r.text, "w3\xEF\xBF\xBD.");
    EXPECT_EQ(rankCandidates({4, 4, 4}, {-2.0, -2.0, -2.0}, std::nullopt), 0);
    EXPECT_EQ(rankCandidates({4, 4, 4}, {NAN, -3.0, -1.0}, std::nullopt), 2);
    EXPECT_EQ(rankCandidates({2, 8}, {-2.0, -3.0}, 1.0f), 1);  // (13/6) vs (7/6): -3/2.17 > -2/1.17
    EXPECT_EQ(rankCandidates({1, 1}, {-INFINITY, NAN}, std::nullopt), 0);
}

}  // namespace
}  // namespace tarnik::whisper
