// The aligner against a scripted network whose emissions are known frame by frame: every
// character onset and word boundary it recovers is compared with the script.
#include "tarnik/alignment/wav2vec2_alignment.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/fs/temp_dir.h"
#include "platform/tokenizers/unicode.h"
#include "tarnik/alignment/ctc_alignment.h"
#include "tarnik/alignment/scripted_ctc_network.h"
#include "tarnik/alignment/testing/english_vocab.h"

namespace tarnik::alignment {
namespace {

using wav2vec2::Wav2Vec2CTCTokenizer;
using wav2vec2::Wav2Vec2Config;
constexpr double kRate = 16000.0;
constexpr double kFrame = 0.02;

Wav2Vec2CTCTokenizer english_tokenizer() {
    auto dir = *platform::fs::TempDir::create("w2v2-vocab");
    EXPECT_TRUE(testing::write_english_ctc_vocab(dir.path()));
    return *Wav2Vec2CTCTokenizer::load_from_directory(dir.path(), std::nullopt);
}

Wav2Vec2Config norm_config(char const* norm) {
    Wav2Vec2Config c;
    c.feat_extract_norm = norm;
    return c;
}

Wav2Vec2AlignmentConfig align_config(int64_t batch = 4, bool chars = true, int64_t beam = 2) {
    return *Wav2Vec2AlignmentConfig::create(beam, 400, {"ja", "zh"}, chars, batch, false);
}

// What the script says about one text: where each non-space character is emitted and where
// each word starts and ends (the frame its following delimiter is emitted), in frames from the
// start of the whole audio.
struct Expected {
    std::vector<int64_t> char_frames;  // one per non-white-space character, in text order
    std::vector<std::pair<int64_t, int64_t>> word_frames;
};

// Appends the frames of `text` to `frames`: each character emitted once and held by blanks for
// 2 to 5 frames (a fixed pseudo-random rhythm), the delimiter in each word gap and after the
// last word. Characters the vocabulary lacks are emitted as `wildcard_class`. Without spaces
// (no_spaces) every character is a word that ends where the next one starts.
Expected script(std::string const& text, std::map<std::string, int64_t> const& dict, std::vector<int64_t>& frames,
                bool no_spaces, int64_t wildcard_class = 19) {
    Expected e;
    uint32_t seed = 7;
    auto hold = [&] {
        seed = seed * 1103515245u + 12345u;
        return 2 + static_cast<int64_t>((seed >> 16) % 4);
    };
    auto emit = [&](int64_t cls) {
        int64_t at = static_cast<int64_t>(frames.size());
        frames.push_back(cls);
        for (int64_t k = 1, n = hold(); k < n; ++k) frames.push_back(0);
        return at;
    };
    auto chars = platform::tokenizers::unicode::grapheme_clusters(text);
    int64_t word_start = -1;  // the onset of the word being scripted, -1 between words
    for (auto c : chars) {
        if (c == " ") {
            int64_t d = emit(4);
            e.word_frames.push_back({word_start, d});
            word_start = -1;
            continue;
        }
        auto it = dict.find(platform::tokenizers::unicode::to_lower(std::string(c)));
        int64_t at = emit(it == dict.end() ? wildcard_class : it->second);
        if (no_spaces && word_start >= 0) e.word_frames.push_back({word_start, at});
        e.char_frames.push_back(at);
        if (word_start < 0 || no_spaces) word_start = at;
    }
    int64_t d = emit(4);
    e.word_frames.push_back({word_start, d});
    return e;
}

void silence(std::vector<int64_t>& frames, int64_t n) { frames.insert(frames.end(), static_cast<size_t>(n), 0); }

// Every character onset and word start and end of `segment` lies within one frame of the time
// the script gave it (the centre of the emitting frame's field).
void expect_recovered(Wav2Vec2AlignedSegment const& segment, Expected const& e, ScriptedCtcNetwork const& net,
                      std::string const& label) {
    ASSERT_TRUE(segment.chars) << label;
    std::vector<Wav2Vec2AlignedChar> spoken;
    for (auto const& c : *segment.chars)
        if (!is_white_space_character(c.character)) spoken.push_back(c);
    ASSERT_EQ(spoken.size(), e.char_frames.size()) << label;
    for (size_t i = 0; i < spoken.size(); ++i) {
        ASSERT_TRUE(spoken[i].start) << label << " char " << i;
        EXPECT_NEAR(*spoken[i].start, net.frame_centre_seconds(e.char_frames[i], kRate), kFrame)
            << label << " char " << i << " '" << spoken[i].character << "'";
    }
    ASSERT_EQ(segment.words.size(), e.word_frames.size()) << label;
    for (size_t w = 0; w < e.word_frames.size(); ++w) {
        auto const& word = segment.words[w];
        ASSERT_TRUE(word.start && word.end && word.score) << label << " word " << w;
        EXPECT_NEAR(*word.start, net.frame_centre_seconds(e.word_frames[w].first, kRate), kFrame)
            << label << " start of " << word.word;
        EXPECT_NEAR(*word.end, net.frame_centre_seconds(e.word_frames[w].second, kRate), kFrame)
            << label << " end of " << word.word;
    }
}

TEST(AlignmentOracle, SegmentsRecoverEveryOnsetAndWordBoundary) {
    auto tokenizer = english_tokenizer();
    auto dict = make_character_dictionary(tokenizer);
    ScriptedCtcNetwork net(norm_config("layer"), 0);
    // Segments start on half seconds (25 frames), which the sample grid hits exactly.
    struct Piece {
        char const* text;
        int64_t lead, trail;  // frames of silence inside the segment before and after the speech
    };
    // Frames map to seconds by (end - start) / (T - 1), which stretches a segment's F frames over
    // F - 2 steps: speech kept in the first 80% of a segment stays within a frame.
    std::vector<Piece> pieces{{"HELLO WORLD", 12, 20}, {"it's room 4 now", 3, 25}, {"quiet", 30, 30}};
    std::vector<int64_t> frames;
    std::vector<Wav2Vec2AlignmentInputSegment> segments;
    std::vector<Expected> expected;
    for (auto const& p : pieces) {
        silence(frames, (25 - static_cast<int64_t>(frames.size()) % 25) % 25 + 25);
        double start = static_cast<double>(frames.size()) * kFrame;
        silence(frames, p.lead);
        expected.push_back(script(p.text, dict, frames, false));
        silence(frames, p.trail);
        segments.push_back({.start = start, .end = static_cast<double>(frames.size()) * kFrame, .text = p.text});
    }
    silence(frames, 10);
    std::vector<float> wave = net.render(frames);
    auto result = align_segments(segments, wave, net, tokenizer, kRate, std::nullopt, align_config());
    ASSERT_EQ(result.segments.size(), segments.size());
    EXPECT_EQ(result.fallbacks, 0);
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(result.segments[i].text, segments[i].text);
        expect_recovered(result.segments[i], expected[i], net, segments[i].text);
        EXPECT_GE(result.segments[i].start, segments[i].start);
        EXPECT_LE(result.segments[i].end, segments[i].end);
    }
}

TEST(AlignmentOracle, TextRecoversOnsetsForSpacedTextAndForJapanese) {
    auto tokenizer = english_tokenizer();
    auto dict = make_character_dictionary(tokenizer);
    ScriptedCtcNetwork net(norm_config("group"), 0);
    struct Case {
        char const* text;
        std::optional<std::string> language;
        bool no_spaces;
    };
    for (Case const& c : {Case{"THE QUICK BROWN FOX JUMPS", std::nullopt, false}, Case{"日本語の文", "ja", true}}) {
        std::vector<int64_t> frames;
        silence(frames, 17);
        Expected e = script(c.text, dict, frames, c.no_spaces);
        silence(frames, 23);
        std::vector<float> wave = net.render(frames);
        auto result = align_text(c.text, wave, net, tokenizer, kRate, c.language, align_config());
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->segments.size(), 1u) << c.text;
        EXPECT_EQ(result->fallbacks, 0);
        expect_recovered(result->segments[0], e, net, c.text);
    }
}

TEST(AlignmentBatching, LayerNormSegmentsRunMaskedInGroupsAndKeepInputOrder) {
    auto tokenizer = english_tokenizer();
    ScriptedCtcNetwork net(norm_config("layer"), 0);
    std::vector<int64_t> frames;
    silence(frames, 1000);
    std::vector<float> wave = net.render(frames);
    std::vector<Wav2Vec2AlignmentInputSegment> segments;
    std::vector<int64_t> expected_counts;
    for (int i = 0; i < 10; ++i) {
        bool unready = i % 3 == 1;  // 1, 4, 7: no usable text
        double start = 0.5 * i, end = start + 0.25 + 0.05 * i;
        segments.push_back({.start = start, .end = end, .text = unready ? (i == 4 ? "  " : "") : "AB C"});
        if (!unready) expected_counts.push_back(static_cast<int64_t>(std::ceil(end * kRate)) -
                                                static_cast<int64_t>(std::floor(start * kRate)));
    }
    auto result = align_segments(segments, wave, net, tokenizer, kRate, std::nullopt, align_config(4));
    ASSERT_EQ(result.segments.size(), 10u);
    auto calls = net.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].batch, 4);
    EXPECT_EQ(calls[1].batch, 3);
    ASSERT_TRUE(calls[0].mask_ones && calls[1].mask_ones);
    std::vector<int64_t> ones = *calls[0].mask_ones;
    ones.insert(ones.end(), calls[1].mask_ones->begin(), calls[1].mask_ones->end());
    EXPECT_EQ(ones, expected_counts);
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(result.segments[i].text, segments[i].text);
        if (i % 3 == 1) {
            EXPECT_EQ(result.segments[i].start, segments[i].start);
            EXPECT_TRUE(result.segments[i].words.empty());
            ASSERT_TRUE(result.segments[i].chars);
            EXPECT_TRUE(result.segments[i].chars->empty());
        }
    }
    EXPECT_EQ(result.fallbacks, 3);  // silence aligns too: every path through it is as good
}

TEST(AlignmentBatching, GroupNormSegmentIsTheSameAloneAndAmongOthers) {
    auto tokenizer = english_tokenizer();
    auto dict = make_character_dictionary(tokenizer);
    ScriptedCtcNetwork net(norm_config("group"), 0);
    std::vector<int64_t> frames;
    std::vector<Wav2Vec2AlignmentInputSegment> segments;
    for (char const* text : {"A LONG FIRST SEGMENT OF SPEECH", "SHORT", "MIDDLE ONE"}) {
        silence(frames, (25 - static_cast<int64_t>(frames.size()) % 25) % 25 + 25);
        double start = static_cast<double>(frames.size()) * kFrame;
        script(text, dict, frames, false);
        segments.push_back({.start = start, .end = static_cast<double>(frames.size()) * kFrame, .text = text});
    }
    std::vector<float> wave = net.render(frames);
    auto together = align_segments(segments, wave, net, tokenizer, kRate, std::nullopt, align_config(4));
    for (auto const& call : net.calls()) {
        EXPECT_EQ(call.batch, 1);
        EXPECT_FALSE(call.mask_ones);
    }
    auto alone = align_segments(std::span(segments).subspan(1, 1), wave, net, tokenizer, kRate, std::nullopt,
                                align_config(4));
    ASSERT_EQ(together.segments.size(), 3u);
    EXPECT_EQ(bridge::to_reply_json(bridge::TarnikW2V2AlignResponse{.segments = {together.segments[1]}}),
              bridge::to_reply_json(bridge::TarnikW2V2AlignResponse{.segments = alone.segments}));
}

TEST(AlignmentSegments, EdgesOfTheAudioAndOfTheText) {
    auto tokenizer = english_tokenizer();
    auto dict = make_character_dictionary(tokenizer);
    ScriptedCtcNetwork net(norm_config("layer"), 0);
    std::vector<int64_t> frames;
    silence(frames, 25);
    script("OK", dict, frames, false);
    silence(frames, 25);
    std::vector<float> wave = net.render(frames);
    double const duration = static_cast<double>(wave.size()) / kRate;
    std::vector<Wav2Vec2AlignmentInputSegment> segments{
        {.start = -1.0, .end = 0.9, .text = " OK "},             // negative start aligns from 0
        {.start = 0.5, .end = 99.0, .text = "OK"},               // end cut at the audio's end
        {.start = duration, .end = duration + 1, .text = "OK"},  // starts at the end: fallback
        {.start = 0.6, .end = 0.2, .text = "OK"},                // end before start: end = start
        {.start = 0.0, .end = 0.01, .text = "OK"},               // 160 samples padded to 400: one frame
    };
    auto result = align_segments(segments, wave, net, tokenizer, kRate, std::nullopt, align_config());
    ASSERT_EQ(result.segments.size(), 5u);
    auto const& first = result.segments[0];
    ASSERT_EQ(first.words.size(), 1u);
    EXPECT_NEAR(*first.words[0].start, net.frame_centre_seconds(25, kRate), kFrame);
    EXPECT_FALSE((*first.chars)[0].start);  // leading and trailing white space get no times
    EXPECT_FALSE((*first.chars)[3].start);
    EXPECT_LE(result.segments[1].end, duration);
    EXPECT_TRUE(result.segments[2].words.empty());
    EXPECT_EQ(result.segments[2].start, duration);
    EXPECT_EQ(result.segments[3].start, 0.6);
    EXPECT_EQ(result.segments[3].end, 0.6);
    EXPECT_TRUE(result.segments[4].words.empty());
    EXPECT_EQ(result.fallbacks, 3);
}

TEST(AlignmentText, RefusesATrellisBeyondItsCapNamingFramesAndCharacters) {
    auto tokenizer = english_tokenizer();
    ScriptedCtcNetwork net(norm_config("group"), 0);
    std::vector<float> wave(static_cast<size_t>(600 * 16000), 0.0f);  // ten minutes: 29999 frames
    std::string text(8998, 'A');
    auto result = align_text(text, wave, net, tokenizer, kRate, std::nullopt, align_config());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Transcript too long to align in one piece: 29999 frames x 9000 characters exceeds 268435456 cells");
    EXPECT_TRUE(net.calls().empty());
}

TEST(AlignmentText, SentencesSplitAndEqualTimesMerge) {
    auto tokenizer = english_tokenizer();
    auto dict = make_character_dictionary(tokenizer);
    ScriptedCtcNetwork net(norm_config("group"), 0);
    std::vector<int64_t> frames;
    silence(frames, 10);
    std::string const text = "HI THERE. HOW ARE YOU? ";
    script("HI THERE HOW ARE YOU", dict, frames, false);
    silence(frames, 10);
    std::vector<float> wave = net.render(frames);
    for (bool chars : {true, false}) {
        auto result = align_text(text, wave, net, tokenizer, kRate, std::nullopt, align_config(4, chars));
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->segments.size(), 2u);
        EXPECT_EQ(result->segments[0].text, "HI THERE. ");
        EXPECT_EQ(result->segments[1].text, "HOW ARE YOU? ");
        EXPECT_EQ(result->segments[0].words.size(), 2u);
        EXPECT_EQ(result->segments[1].words.size(), 3u);
        EXPECT_EQ(result->segments[1].start, *result->segments[1].words[0].start);
        EXPECT_EQ(result->segments[0].chars.has_value(), chars);
    }

    // The split and the merge on their own.
    auto seg = [](std::string body, double start, double end) {
        Wav2Vec2AlignedSegment s{.text = std::move(body), .start = start, .end = end};
        s.words.push_back({.word = "w", .start = start, .end = end});
        s.chars.emplace();
        return s;
    };
    auto merged = merge_sentence_subsegments({seg("B.", 2, 3), seg("A.", 1, 2), seg("C.", 2, 3), seg("D.", -0.0, 1)},
                                             false);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].text, "D.");
    EXPECT_EQ(merged[1].text, "A.");
    EXPECT_EQ(merged[2].text, "B. C.");
    EXPECT_EQ(merged[2].words.size(), 2u);
    EXPECT_EQ(merge_sentence_subsegments({seg("あ", 0, 1), seg("い", 0, 1)}, true)[0].text, "あい");

    Wav2Vec2AlignedSegment base{.text = "no punctuation here", .start = 0, .end = 1};
    std::vector<Wav2Vec2AlignedChar> chars;
    for (auto c : platform::tokenizers::unicode::grapheme_clusters(base.text))
        chars.push_back({.character = std::string(c), .start = 0.25, .end = 0.5, .score = 1});
    auto one = split_into_sentence_subsegments(base, chars, false);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].text, base.text);
    EXPECT_EQ(one[0].start, 0.25);
    EXPECT_EQ(one[0].words.size(), 3u);
    EXPECT_EQ(split_into_sentence_subsegments(base, {}, false)[0].start, 0.0);
}

TEST(AlignmentSteps, LanguageDictionaryAndCleaning) {
    struct Lang {
        std::optional<std::string> in, out;
    };
    for (Lang const& l : {Lang{" ZH-Hant ", "zh"}, Lang{"ja_JP", "ja"}, Lang{"", std::nullopt},
                          Lang{std::nullopt, std::nullopt}, Lang{"--", std::nullopt}, Lang{"_EN", "en"}})
        EXPECT_EQ(normalized_alignment_language_code(l.in), l.out) << l.in.value_or("(none)");

    auto tokenizer = english_tokenizer();
    auto dict = make_character_dictionary(tokenizer);
    EXPECT_EQ(dict.at("e"), 5);
    EXPECT_EQ(dict.at("E"), 5);
    EXPECT_EQ(dict.at("|"), 4);
    EXPECT_FALSE(dict.contains("<pad>"));
    auto cleaned = clean_transcript(" Hello, world! ", tokenizer, dict, false);
    std::string joined;
    for (auto const& c : cleaned.clean_chars) joined += c;
    EXPECT_EQ(joined, "hello*|world*");
    EXPECT_EQ(cleaned.original_indices.front(), 1);
    EXPECT_EQ(cleaned.original_indices.back(), 13);
    EXPECT_EQ(cleaned.tokens[5], -1);
    EXPECT_EQ(cleaned.tokens[6], 4);
    EXPECT_EQ(clean_transcript("a b", tokenizer, dict, true).tokens, (std::vector<int64_t>{7, -1, 24}));
    EXPECT_TRUE(clean_transcript(" \n\t", tokenizer, dict, false).empty());

    std::vector<int64_t> ready{0, 2, 3, 5, 6, 8, 9};
    auto groups = make_batch_groups(ready, 4);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1], (std::vector<int64_t>{6, 8, 9}));
}

// The trellis and the beam on hand-made emissions.
TEST(AlignmentCtc, TrellisBeamAndSpans) {
    // Four frames, classes blank/a/b: "b" is emitted at frame 2 after two blanks.
    std::vector<float> logp{0.0f, -5.0f, -5.0f, 0.0f, -5.0f, -5.0f, -5.0f, -5.0f, 0.0f, 0.0f, -5.0f, -5.0f};
    std::vector<int64_t> tokens{1, 2};
    auto trellis = build_ctc_trellis(logp, 4, 3, tokens, 0);
    ASSERT_TRUE(trellis);
    auto path = backtrack_beam(*trellis, logp, 4, 3, tokens, 0, 2);
    ASSERT_TRUE(path);
    ASSERT_EQ(path->size(), 4u);
    std::vector<int64_t> labels;
    for (auto const& p : *path) labels.push_back(p.token_index);
    // Token 0 holds the frames before token 1 is emitted at frame 2 (token 0's own class is
    // never scored).
    EXPECT_EQ(labels, (std::vector<int64_t>{0, 0, 1, 1}));
    EXPECT_FALSE(build_ctc_trellis(logp, 4, 3, std::vector<int64_t>{1, 2, 1, 2, 1}, 0));  // J > T
    EXPECT_FALSE(build_ctc_trellis(logp, 4, 3, tokens, 3));                              // blank outside

    std::vector<CTCPoint> pts{{0, 0, 1.0}, {0, 1, 0.5}, {1, 2, 0.25}, {2, 3, 1.0}};
    std::vector<std::string> names{"a", "b"};
    auto spans = merge_repeats(pts, names);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 0);
    EXPECT_EQ(spans[0].end, 2);
    EXPECT_DOUBLE_EQ(spans[0].score, 0.75);

    // Frame to seconds: segment 1.0-2.0 over 51 frames is 0.02 s a frame.
    auto tokenizer = english_tokenizer();
    PreparedAlignmentSegment p{.segment = {.start = 1, .end = 2, .text = "A"}, .seg_start = 1, .seg_end = 2};
    p.cleaned = CleanedTranscript{{"a"}, {0}, {7}};
    std::vector<float> logits(51 * 32, 0.0f);
    for (int t = 0; t < 51; ++t) logits[t * 32 + (t == 10 ? 7 : t == 15 ? 4 : 0)] = 10.0f;
    auto out = align_utterance(p, logits, 51, 32, {.blank_id = 0, .word_delimiter_id = 4}, align_config());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->chars->size(), 1u);
    EXPECT_NEAR(*(*out->chars)[0].start, 1.2, 1e-9);
    EXPECT_NEAR(*(*out->chars)[0].end, 1.3, 1e-9);
}

TEST(AlignmentRecords, JsonFormsReadBackAsWritten) {
    Wav2Vec2AlignedSegment s{.text = "a b", .start = 0.5, .end = 1.25};
    s.words = {{.word = "a", .start = 0.5, .end = 0.75, .score = 0.5}, {.word = "b"}};
    EXPECT_EQ(bridge::to_reply_json(s).dump(),
              R"({"end":1.25,"start":0.5,"text":"a b","words":[{"end":0.75,"score":0.5,"start":0.5,"word":"a"},)"
              R"({"word":"b"}]})");
    s.chars.emplace();
    EXPECT_EQ(bridge::to_reply_json(s)["chars"], bridge::Json::array());
    s.chars->push_back({.character = "a", .start = 0.5, .end = 0.6, .score = 1.0});
    bridge::Json written = bridge::to_reply_json(s);
    auto back = Wav2Vec2AlignedSegment::decode(written, "segments[0]");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(bridge::to_reply_json(*back), written);
    EXPECT_FALSE(back->words[1].start);

    struct Case {
        char const* json;
        std::string error;
    };
    for (Case const& c : {
             Case{R"({"start": 0, "end": 1, "words": []})", "missing required key `segments[0].text`"},
             Case{R"({"text": "x", "start": 0, "end": 1})", "missing required key `segments[0].words`"},
             Case{R"({"text": "x", "start": "0", "end": 1, "words": []})", "`segments[0].start` must be a number, not a string"},
             Case{R"({"text": "x", "start": 0, "end": 1, "words": [{"start": 1}]})",
                  "missing required key `segments[0].words[0].word`"},
         }) {
        auto r = Wav2Vec2AlignedSegment::decode(bridge::Json::parse(c.json), "segments[0]");
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error);
    }
    auto nulls = Wav2Vec2AlignedSegment::decode(
        bridge::Json::parse(R"({"text": "x", "start": 0, "end": 1, "words": [{"word": "x", "score": null}], "chars": null,
                              "extra": 1})"),
        "s");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->chars);
    EXPECT_FALSE(nulls->words[0].score);
}

}  // namespace
}  // namespace tarnik::alignment
