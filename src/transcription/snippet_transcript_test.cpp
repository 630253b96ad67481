#include "src/transcription/snippet_transcript.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/transcription/transcription.h"

namespace fendra::transcription {
namespace {

using audio_snippets::SourceSlice;

SliceMap example_map() {
    return build_slice_map({SourceSlice{10000, 2000}, SourceSlice{5, 0}, SourceSlice{20000, 1000, true}});
}

TEST(SnippetTranscript, SliceMapOfTheTwoSliceExample) {
    SliceMap map = example_map();
    ASSERT_EQ(map.entries.size(), 2u);
    EXPECT_EQ(map.entries[0].snippet_start_ms, 0u);
    EXPECT_EQ(map.entries[0].snippet_end_ms, 2000u);
    EXPECT_EQ(map.entries[0].source_offset_ms, 10000u);
    EXPECT_EQ(map.entries[1].snippet_start_ms, 2000u);
    EXPECT_EQ(map.entries[1].snippet_end_ms, 3000u);
    EXPECT_EQ(map.entries[1].source_offset_ms, 20000u);
    EXPECT_EQ(map.total_ms, 3000u);

    struct Case {
        double seconds;
        std::optional<uint64_t> start, end;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Case> cases = {
        {0, 10000, 10000},         {1.5, 11500, 11500},       {2.5, 20500, 20500},
        {3.0004, std::nullopt, 21000}, {2.999, 20999, 21000},
        {3.002, std::nullopt, std::nullopt}, {-0.001, std::nullopt, std::nullopt},
        {nan, std::nullopt, std::nullopt},  {1e300, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(map_snippet_start_ms(map, c.seconds), c.start);
        EXPECT_EQ(map_snippet_end_ms(map, c.seconds), c.end);
    }
    SliceMap saturated = build_slice_map({SourceSlice{UINT64_MAX - 1, UINT64_MAX}});
    EXPECT_EQ(saturated.total_ms, UINT64_MAX);
    EXPECT_EQ(map_snippet_start_ms(saturated, 1.0), UINT64_MAX);
}

TEST(SnippetTranscript, SourceMappingKeepsWhatFallsInTheWindow) {
    auto transcript = parse_morvel_transcript(R"({"text":"ignored","segments":[
        {"start":0.0,"end":1.5,"text":" first","words":[{"word":"first","start":0.2,"end":1.5,"confidence":0.9},
                                                         {"word":"gone","start":-1,"end":0.1}]},
        {"start":1.5,"end":3.0,"text":" last words","words":[{"word":"last","start":1.5,"end":2.5},
                                                                {"start":2.5,"end":3.0004,"confidence":null}]},
        {"start":2.9,"end":3.5,"text":"beyond"},
        {"text":""},
        {"start":0.5,"end":0.6}
    ]})");
    ASSERT_TRUE(transcript) << transcript.error();
    auto payload = map_source_transcript(*transcript, example_map(), 10.0, 21.0);
    EXPECT_EQ(platform::json::to_json(payload).dump(),
              R"({"text":" first  last words","words":[)"
              R"({"word":"first","start":10.2,"end":11.5,"confidence":0.9},)"
              R"({"word":"last","start":11.5,"end":20.5,"confidence":null},)"
              R"({"word":"","start":20.5,"end":21.0,"confidence":null}],"segments":[)"
              R"({"start":10.0,"end":11.5,"text":" first","words":[{"word":"first","start":10.2,"end":11.5,"confidence":0.9}]},)"
              R"({"start":11.5,"end":21.0,"text":" last words","words":[{"word":"last","start":11.5,"end":20.5,"confidence":null},)"
              R"({"word":"","start":20.5,"end":21.0,"confidence":null}]},)"
              R"({"start":10.5,"end":10.6,"text":"","words":[]}]})");
    // A window narrower than the slices clips the kept spans.
    auto clipped = map_source_transcript(*transcript, example_map(), 10.5, 20.25);
    ASSERT_FALSE(clipped.segments.empty());
    EXPECT_EQ(clipped.segments[0].start, 10.5);
    EXPECT_EQ(clipped.segments[1].end, 20.25);
    // No segments: nothing.
    auto empty = map_source_transcript(*parse_morvel_transcript(R"({"segments":null})"), example_map(), 10, 21);
    EXPECT_EQ(platform::json::to_json(empty).dump(), R"({"text":"","words":[],"segments":[]})");
}

TEST(SnippetTranscript, WindowMappingShiftsAndClips) {
    auto transcript = parse_morvel_transcript(R"({"segments":[
        {"start":0.5,"end":2.0,"text":"a","words":[{"word":"a","start":0.5},{"word":"b","start":0.6,"end":0.9}]},
        {"start":1.0,"text":"no end"},
        {"start":-1.0,"end":0.25,"text":"early"},
        {"start":4.5,"end":9.0,"text":"late"},
        {"start":5.0,"end":6.0,"text":"after"}
    ]})");
    ASSERT_TRUE(transcript) << transcript.error();
    auto payload = map_window_transcript(*transcript, 10.0, 15.0);
    EXPECT_EQ(platform::json::to_json(payload).dump(),
              R"({"text":"a early late","words":[{"word":"b","start":10.6,"end":10.9,"confidence":null}],"segments":[)"
              R"({"start":10.5,"end":12.0,"text":"a","words":[{"word":"b","start":10.6,"end":10.9,"confidence":null}]},)"
              R"({"start":10.0,"end":10.25,"text":"early","words":[]},)"
              R"({"start":14.5,"end":15.0,"text":"late","words":[]}]})");
}

TEST(SnippetTranscript, ReaderRefusesRepeatedKeysAndTreatsNullAsAbsent) {
    struct Case {
        char const* text;
        char const* error;  // null: reads
    };
    std::vector<Case> cases = {
        {R"({"segments":[{"start":1,"start":2}]})", "duplicate field `start`"},
        {R"({"segments":[],"segments":[]})", "duplicate field `segments`"},
        {R"({"segments":[{"words":[{"word":"a","word":"b"}]}]})", "duplicate field `word`"},
        {R"({"segments":[{"start":null,"end":null,"text":null,"words":null}],"other":{"x":1,"x":2}})", nullptr},
        {R"({"segments":[{"start":"1"}]})", "invalid type"},
        {R"([1])", "invalid type"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_morvel_transcript(c.text);
        if (!c.error) {
            ASSERT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

TEST(SnippetTranscript, FileIndexFromPath) {
    struct Case {
        char const* path;
        std::optional<std::string> index;
    };
    std::vector<Case> cases = {
        {"/p/extract_3_1.wav", "3"}, {"take_007.mov", "7"},           {"clip_+5.mov", "5"},
        {"a_-2_b.mov", "-2"},        {"x_99999999999_4.mov", "4"},    {"interview.mov", "interview"},
        {"notes.final.mov", "notes.final"}, {"/p/", std::nullopt},    {"", std::nullopt},
        {"bad\xff_1.wav", std::nullopt},    {"_1.wav", "1"},          {"a__b.wav", "a__b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(extract_file_index_from_path(c.path), c.index);
    }
}

TEST(SnippetTranscript, SegmentIdsThatNameFilesSafely) {
    for (std::string ok : {std::string("seg-1"), std::string("a.b"), std::string(200, 'x'), std::string("é")}) EXPECT_TRUE(check_segment_id(ok)) << ok;
    for (std::string bad : {std::string(), std::string(201, 'x'), std::string("."), std::string(".."),
                            std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        auto r = check_segment_id(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "invalid segment id '" + bad + "'");
    }
}

TEST(SnippetTranscript, TranscriptionEventsKeepTheirKeyOrder) {
    EXPECT_EQ(transcription_event("j", 33, std::nullopt).dump(), R"({"jobId":"j","percent":33,"error":null})");
    EXPECT_EQ(transcription_event("j", std::nullopt, "boom").dump(), R"({"jobId":"j","percent":null,"error":"boom"})");
    EXPECT_EQ(retranscribe_event("j", "1:0", "s", std::nullopt, "e").dump(),
              R"({"jobId":"j","trackKey":"1:0","segmentId":"s","percent":null,"filePath":null,"error":"e","kind":"retranscribe"})");
    std::string a = next_composition_job_id(), b = next_composition_job_id();
    EXPECT_NE(a, b);
    EXPECT_LT(std::stoull(a.substr(13)), std::stoull(b.substr(13)));
}

}  // namespace
}  // namespace fendra::transcription
