#include "tarnik/whisper/word_alignment.h"

#include <gtest/gtest.h>

#include "platform/tensor/safetensors.h"
#include "tarnik/whisper/loader.h"
#include "tarnik/whisper/testing/tiny_models.h"

namespace tarnik::whisper {
namespace {

using namespace word_alignment;
using Path = std::vector<std::pair<int64_t, int64_t>>;

Path path_of(std::pair<std::vector<int64_t>, std::vector<int64_t>> const& p) {
    Path out;
    for (size_t i = 0; i < p.first.size(); ++i) out.emplace_back(p.first[i], p.second[i]);
    return out;
}

TEST(WhisperWordTimes, DtwPathsAndTies) {
    EXPECT_EQ(path_of(dtw({0, 1, 1, 0}, 2, 2)), (Path{{0, 0}, {1, 1}}));
    // All steps cost the same: where up and left tie with the diagonal, the diagonal is taken.
    EXPECT_EQ(path_of(dtw({1, 1, 1, 1, 1, 1}, 2, 3)), (Path{{0, 0}, {0, 1}, {1, 2}}));
    EXPECT_EQ(path_of(dtw({0, 0, 0, 5, 5, 0}, 2, 3)), (Path{{0, 0}, {0, 1}, {1, 2}}));
    EXPECT_EQ(path_of(dtw({3}, 1, 1)), (Path{{0, 0}}));
    EXPECT_EQ(path_of(dtw({0, 0, 0}, 3, 1)), (Path{{0, 0}, {1, 0}, {2, 0}}));
}

TEST(WhisperWordTimes, MedianFilterEdges) {
    std::vector<float> row{1, 2, 3, 4, 5};
    medianFilter(row, 1, 1, 5, 7);
    EXPECT_EQ(row[0], 3);  // frames 3 2 1 0 1 2 3 -> 4 3 2 1 2 3 4
    EXPECT_EQ(row[2], 3);
    std::vector<float> one{7.5f, -2.0f};
    medianFilter(one, 1, 2, 1, 7);  // one frame per row keeps its value
    EXPECT_EQ(one, (std::vector<float>{7.5f, -2.0f}));
    std::vector<float> same{3, 1, 2};
    medianFilter(same, 1, 1, 3, 1);
    EXPECT_EQ(same, (std::vector<float>{3, 1, 2}));
    std::vector<float> two{1, 9};
    medianFilter(two, 1, 1, 2, 7);  // reflections of a two-frame row stay inside it
    EXPECT_EQ(two, (std::vector<float>{9, 1}));
}

struct MergeCase {
    char const* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
};
class WhisperPunctuationMerge : public ::testing::TestWithParam<MergeCase> {};
TEST_P(WhisperPunctuationMerge, Words) {
    auto const& c = GetParam();
    std::vector<WhisperWordTiming> t;
    for (size_t i = 0; i < c.in.size(); ++i) t.push_back({c.in[i], {int64_t(i)}, double(i), double(i) + 1, 0.5f});
    mergePunctuations(t, kPrependPunctuations, kAppendPunctuations);
    std::vector<std::string> words;
    for (auto const& w : t) words.push_back(w.word);
    EXPECT_EQ(words, c.out);
}
INSTANTIATE_TEST_SUITE_P(
    All, WhisperPunctuationMerge,
    ::testing::Values(MergeCase{"open_paren", {" (", "hello"}, {"", " (hello"}},
                      MergeCase{"open_paren_word", {" (a", " b"}, {"", " (a b"}},
                      MergeCase{"comma", {" hello", ","}, {" hello,", ""}},
                      MergeCase{"two_chars", {" hello", ".\u201d"}, {" hello", ".\u201d"}},
                      MergeCase{"trailing_space", {" hello ", "."}, {" hello ", "."}},
                      MergeCase{"wide_question", {" hi", "\uff1f"}, {" hi\uff1f", ""}},
                      MergeCase{"quote_both_sides", {" \u201c", "yes", "\u201d"}, {"", " \u201cyes\u201d", ""}}),
    [](auto const& i) { return std::string(i.param.name); });

std::vector<WhisperWordTiming> timings(std::vector<std::tuple<std::string, double, double>> const& words) {
    std::vector<WhisperWordTiming> out;
    int64_t id = 0;
    for (auto const& [w, s, e] : words) out.push_back({w, {id++}, s, e, 0.9f});
    return out;
}

SegmentBuilder segment(double start, double end, std::vector<int64_t> tokens) {
    SegmentBuilder b;
    b.start = start;
    b.end = end;
    b.tokens = std::move(tokens);
    return b;
}

TEST(WhisperWordTimes, SegmentRules) {
    // Zero-length words: no median, the segment takes its words' span.
    std::vector<SegmentBuilder> zero{segment(0.0, 5.0, {0, 1})};
    applyTimings(zero, timings({{" a", 1.0, 1.0}, {" b", 2.0, 2.0}}), 100, kPrependPunctuations, kAppendPunctuations,
                 10.0, 0.0);
    EXPECT_EQ(zero[0].start, 11.0);
    EXPECT_EQ(zero[0].end, 12.0);
    ASSERT_TRUE(zero[0].words);
    EXPECT_EQ(zero[0].words->size(), 2u);
    EXPECT_EQ((*zero[0].words)[0].confidence, 0.9f);

    // Durations 0.2, 0.4, 3.0: median 0.4, long-word limit 0.8, pause threshold 1.6. The long
    // first word after a pause is cut to the limit.
    std::vector<SegmentBuilder> pause{segment(0.0, 6.0, {0, 1, 2})};
    applyTimings(pause, timings({{" long", 2.0, 5.0}, {" b", 5.0, 5.2}, {" c", 5.2, 5.6}}), 100,
                 kPrependPunctuations, kAppendPunctuations, 0.0, 0.0);
    auto const& w = *pause[0].words;
    EXPECT_DOUBLE_EQ(w[0].start, 5.0 - 0.8);
    EXPECT_DOUBLE_EQ(pause[0].start, w[0].start);
    EXPECT_DOUBLE_EQ(pause[0].end, 5.6);

    // A segment starting 0.6 s after its first word's start and before its end.
    std::vector<SegmentBuilder> late{segment(1.6, 3.0, {0, 1})};
    applyTimings(late, timings({{" x", 1.0, 1.8}, {" y", 2.0, 3.0}}), 100, kPrependPunctuations, kAppendPunctuations,
                 0.0, 1.0);
    EXPECT_NEAR((*late[0].words)[0].start, std::min(1.8 - 0.7, 1.6), 1e-12);

    // Merged punctuation: the comma's timing is empty and left out, its token still counts, so the
    // next segment starts with the next word.
    std::vector<SegmentBuilder> two{segment(0.0, 1.0, {0, 1}), segment(1.0, 2.0, {2})};
    applyTimings(two, timings({{" hi", 0.0, 0.5}, {",", 0.5, 0.6}, {" you", 1.0, 1.5}}), 100, kPrependPunctuations,
                 kAppendPunctuations, 0.0, 0.0);
    ASSERT_TRUE(two[0].words && two[1].words);
    EXPECT_EQ(two[0].words->size(), 1u);
    EXPECT_EQ((*two[0].words)[0].word, " hi,");
    EXPECT_EQ((*two[1].words)[0].word, " you");
}

TEST(WhisperWordTimes, AlignsATinyModelWindow) {
    auto dir = testing::tiny_models_dir();
    ASSERT_FALSE(dir.empty());
    auto model = loadModel(dir / "en", pt::Dtype::f16);
    ASSERT_TRUE(model) << model.error();
    auto tok = WhisperTokenizer::load(false, 99, std::nullopt, std::nullopt, testing::assets_dir());
    ASSERT_TRUE(tok) << tok.error();
    auto ref = pt::read_safetensors(dir / "en_reference.safetensors");
    ASSERT_TRUE(ref);
    pt::Tensor mel = pt::slice(ref->tensors.at("mel"), 0, 0, 3000);
    auto text = tok->encode(" Hello there, big world.");
    auto t = findAlignment(**model, *tok, text, mel, pt::Tensor(), 150, 7, 1.0f);
    ASSERT_EQ(t.size(), 6u);  // " Hello", " there", ",", " big", " world", "."
    double prev = 0;
    for (auto const& w : t) {
        EXPECT_GE(w.start, prev);
        EXPECT_GE(w.end, w.start);
        EXPECT_LE(w.end, 150 / 2 / 50.0);  // inside the frames that hold audio
        prev = w.start;
    }
    std::vector<SegmentBuilder> segs{segment(0.0, 1.5, text)};
    addWordTimestamps(segs, **model, *tok, mel, pt::Tensor(), 150, kPrependPunctuations, kAppendPunctuations, 2.0,
                      0.0);
    ASSERT_TRUE(segs[0].words);
    EXPECT_EQ(segs[0].words->size(), 4u);  // the comma joined " there"
    EXPECT_GE(segs[0].words->front().start, 2.0);
}

}  // namespace
}  // namespace tarnik::whisper
