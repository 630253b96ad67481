#include "tarnik/whisper/tokenizer.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnik/whisper/testing/scripted.h"
#include "tarnik/whisper/testing/tiny_models.h"

namespace tarnik::whisper {
namespace {

using testing::b64;

// Ranks 0 ... count - 1, each a distinct byte string.
std::string synthetic_ranks(int64_t count) {
    std::string text;
    for (int64_t r = 0; r < count; ++r) text += fmt::format("{} {}\n", b64(fmt::format("t{}", r)), r);
    return text;
}

struct LayoutCase {
    char const* name;
    int64_t ranks;
    int64_t languages;
    int64_t eot, translate, noTimestamps, timestampBegin, lastLanguage;
};
class WhisperTokenizerLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(WhisperTokenizerLayout, SpecialIds) {
    auto const& c = GetParam();
    auto t = WhisperTokenizer::fromRankText(synthetic_ranks(c.ranks), "synthetic", true, c.languages, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->eot, c.eot);
    EXPECT_EQ(t->sot, c.eot + 1);
    EXPECT_EQ(t->translate, c.translate);
    EXPECT_EQ(t->transcribe, c.translate + 1);
    EXPECT_EQ(t->sotLM, c.translate + 2);
    EXPECT_EQ(t->sotPrev, c.translate + 3);
    EXPECT_EQ(t->noSpeech, c.translate + 4);
    EXPECT_EQ(t->noTimestamps, c.noTimestamps);
    EXPECT_EQ(t->timestampBegin, c.timestampBegin);
    EXPECT_EQ(t->specialTokenText(c.timestampBegin + 1500), "<|30.00|>");
    EXPECT_EQ(t->specialTokenText(c.timestampBegin + 62), "<|1.24|>");
    EXPECT_EQ(t->allLanguageTokens().back(), c.lastLanguage);
    EXPECT_EQ(t->allLanguageCodes().size(), size_t(std::min<int64_t>(c.languages, 100)));
}
INSTANTIATE_TEST_SUITE_P(All, WhisperTokenizerLayout,
                         ::testing::Values(LayoutCase{"L99", 50257, 99, 50257, 50358, 50363, 50364, 50357},
                                           LayoutCase{"L100", 50257, 100, 50257, 50359, 50364, 50365, 50358},
                                           LayoutCase{"L120_capped", 50257, 120, 50257, 50359, 50364, 50365, 50358},
                                           LayoutCase{"gpt2_size_L99", 50256, 99, 50256, 50357, 50362, 50363, 50356}),
                         [](auto const& i) { return std::string(i.param.name); });

TEST(WhisperTokenizer, Gpt2RanksFromTheBundle) {
    auto t = WhisperTokenizer::load(false, 99, std::string("de"), WhisperTask::translate, testing::assets_dir());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->eot, 50256);
    EXPECT_EQ(t->timestampBegin, 50363);
    EXPECT_EQ(t->timestampBegin + 1500, 51863);
    EXPECT_EQ(t->sotSequence, std::vector<int64_t>{50257});
    EXPECT_FALSE(t->language);
    EXPECT_FALSE(t->task);
    EXPECT_TRUE(t->allLanguageTokens().empty());
    EXPECT_FALSE(t->languageCode(t->sot + 1));
    EXPECT_EQ(t->specialTokenId("<|en|>"), t->sot + 1);  // the language tokens exist all the same
    EXPECT_EQ(t->encode("Hello world"), (std::vector<int64_t>{15496, 995}));
    EXPECT_EQ(t->decode(t->encode(" The quick, brown fox."), false), " The quick, brown fox.");
    std::vector<int64_t> ids{15496, t->timestampBegin + 62, t->eot};
    EXPECT_EQ(t->decode(ids, false), "Hello");
    EXPECT_EQ(t->decode(ids, true), "Hello<|1.24|><|endoftext|>");
    auto non_speech = t->nonSpeechTokens();
    EXPECT_TRUE(std::is_sorted(non_speech.begin(), non_speech.end()));
    EXPECT_NE(std::find(non_speech.begin(), non_speech.end(), t->encode("\"")[0]), non_speech.end());
    EXPECT_NE(std::find(non_speech.begin(), non_speech.end(), t->encode(" -")[0]), non_speech.end());
    auto suppress = t->defaultSuppressTokens();
    for (int64_t id : {t->transcribe, t->translate, t->sot, t->sotPrev, t->sotLM, t->noSpeech})
        EXPECT_NE(std::find(suppress.begin(), suppress.end(), id), suppress.end()) << id;
    EXPECT_EQ(suppress.size(), non_speech.size() + 6);

    auto multi = WhisperTokenizer::load(true, 99, std::nullopt, std::nullopt, testing::assets_dir());
    ASSERT_FALSE(multi);
    EXPECT_NE(multi.error().find("multilingual.tiktoken"), std::string::npos) << multi.error();
    EXPECT_NE(multi.error().find(testing::assets_dir().string()), std::string::npos) << multi.error();
}

TEST(WhisperTokenizer, SequencesAndLanguages) {
    std::string ranks = synthetic_ranks(50257);
    auto en = WhisperTokenizer::fromRankText(ranks, "r", true, 99, std::string("EN"), std::nullopt);
    ASSERT_TRUE(en);
    EXPECT_EQ(en->language, "en");
    EXPECT_EQ(en->sotSequence, (std::vector<int64_t>{en->sot, en->sot + 1, en->transcribe}));
    EXPECT_EQ(en->sotSequenceIncludingNoTimestamps.back(), en->noTimestamps);
    EXPECT_EQ(en->languageCode(en->sot + 1), "en");
    EXPECT_EQ(en->languageTokenId("DE"), en->sot + 3);
    EXPECT_FALSE(en->languageTokenId("xx"));
    EXPECT_FALSE(en->languageCode(en->sot + 100));
    auto xx = WhisperTokenizer::fromRankText(ranks, "r", true, 99, std::string("xx"), WhisperTask::translate);
    ASSERT_TRUE(xx);
    EXPECT_EQ(xx->sotSequence, (std::vector<int64_t>{xx->sot, xx->translate}));
}

TEST(WhisperTokenizer, RankFileParsing) {
    std::string text = b64("a") + " 0\r\n" + b64("b") + "\t1\r" + "= 5\n" + b64("c") + " 2 extra\n" + b64("d") +
                       " 7\v" + b64("e") + " 7\f" + "@@ 3\n" + b64("f") + " x\n" + b64("g") + " -4\n" + b64("h") +
                       " +3\xE2\x80\xA8" + b64("i") + " 4\xC2\x85" + b64("jj") + " 6\n\n";
    auto t = WhisperTokenizer::fromRankText(text, "r", false, 99, std::nullopt, std::nullopt);
    ASSERT_TRUE(t) << t.error();
    auto const& v = t->baseVocab();
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b", "", "h", "i", "", "jj", "e"}));
    EXPECT_EQ(t->maxTokenBytes(), 2u);
    EXPECT_EQ(t->eot, 8);
    EXPECT_EQ(t->encode("ajjbz"), (std::vector<int64_t>{0, 6, 1}));  // greedy longest, unknown byte skipped

    auto far = WhisperTokenizer::fromRankText(b64("a") + " 0\n" + b64("b") + " 99999999\n", "ranks.tiktoken", false,
                                              99, std::nullopt, std::nullopt);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error(), "Whisper rank file ranks.tiktoken: rank 99999999 on line 2 is far beyond its 2 entries");

    auto empty = WhisperTokenizer::fromRankText("junk\n", "r", false, 99, std::nullopt, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->eot, 0);
}

TEST(WhisperTokenizer, DebugLines) {
    setenv("TARNIK_DEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    auto t = WhisperTokenizer::fromRankText(synthetic_ranks(3), "r", false, 99, std::nullopt, std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("TARNIK_DEBUG");
    ASSERT_TRUE(t);
    EXPECT_EQ(err,
              "[whisper-debug] tokenizer entries=3 maxRank=2 baseCount=3\n"
              "[whisper-debug] special ids eot=3 sot=4 translate=104 transcribe=105 noTimestamps=109\n");
}

TEST(WhisperTokenizer, WordSplits) {
    std::string text = b64(" Hel") + " 0\n" + b64("lo") + " 1\n" + b64(",") + " 2\n" + b64(" Hello") + " 3\n" +
                       b64("\xE4\xB8") + " 4\n" + b64("\xAD") + " 5\n" + b64("\xE6\x96\x87") + " 6\n";
    auto en = WhisperTokenizer::fromRankText(text, "r", true, 99, std::string("en"), std::nullopt);
    ASSERT_TRUE(en);
    auto [words, tokens] = en->splitToWordTokens({3, 2, 0, 1, en->eot});
    EXPECT_EQ(words, (std::vector<std::string>{" Hello", ",", " Hello", "<|endoftext|>"}));
    EXPECT_EQ(tokens, (std::vector<std::vector<int64_t>>{{3}, {2}, {0, 1}, {en->eot}}));
    auto zh = WhisperTokenizer::fromRankText(text, "r", true, 99, std::string("zh"), std::nullopt);
    ASSERT_TRUE(zh);
    auto [zw, zt] = zh->splitToWordTokens({4, 5, 6});
    EXPECT_EQ(zw, (std::vector<std::string>{"中", "文"}));
    EXPECT_EQ(zt, (std::vector<std::vector<int64_t>>{{4, 5}, {6}}));
    // Half a character decodes with a replacement character instead of blanking the text.
    EXPECT_EQ(zh->decode({4}, false), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarnik::whisper
