#include "src/media_tools/timeline_track.h"

#include <cmath>

#include <gtest/gtest.h>

namespace fendra::timeline {
namespace {

constexpr std::string_view kTrack = R"("track":{"fileId":"1","streamId":"0","mediaType":"audio","source":{"path":"a.wav"}})";

std::string doc(std::string_view base, std::string_view extra = "") {
    return fmt::format(R"({{{},"base":[{}],"totalDuration":5000{}}})", kTrack, base, extra);
}

struct ReadCase {
    char const* name;
    TimelineReading rules;
    std::string text;
    std::string error;  // empty: reads; otherwise the start of the message
};

class ReadTimeline : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTimeline, Table) {
    auto const& c = GetParam();
    auto r = read_timeline_track_file(c.text, c.rules);
    if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error();
    } else {
        ASSERT_FALSE(r) << "read unexpectedly";
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
    }
}

auto const S = TimelineReading::Strict;
auto const L = TimelineReading::Lenient;

INSTANTIATE_TEST_SUITE_P(
    All, ReadTimeline,
    ::testing::Values(
        ReadCase{"strict_plain", S, doc(R"({"start":0,"end":10})"), ""},
        ReadCase{"strict_fraction_refused", S, doc(R"({"start":10.5,"end":20})"),
                 "invalid type: floating point `10.5`, expected i64 at line 1 column"},
        ReadCase{"lenient_fraction_taken", L, doc(R"({"start":10.5,"end":20})"), ""},
        ReadCase{"strict_null_source_offset", S, doc(R"({"start":0,"end":1,"sourceOffset":null})"),
                 "invalid type: null, expected i64"},
        ReadCase{"lenient_null_source_offset", L, doc(R"({"start":0,"end":1,"sourceOffset":null})"), ""},
        ReadCase{"strict_null_afix_selection", S, doc(R"({"start":0,"end":1,"afixSelection":null})"),
                 "invalid type: null, expected a boolean"},
        ReadCase{"strict_nulls_mean_absent", S,
                 doc(R"({"id":null,"start":0,"end":1,"volume":null,"playbackSpeed":null,"afixPath":null,)"
                     R"("denoise":null,"denoisePreview":null})"),
                 ""},
        ReadCase{"strict_numeric_file_id", S,
                 R"({"track":{"fileId":1,"streamId":"0","mediaType":"audio","source":{"path":"a"}},"base":[],"totalDuration":1})",
                 "invalid type: integer `1`, expected a string"},
        ReadCase{"lenient_numeric_file_id", L,
                 R"({"track":{"fileId":1,"streamId":"0","mediaType":"audio","source":{"path":"a"}}})", ""},
        ReadCase{"lenient_bool_file_id", L,
                 R"({"track":{"fileId":true,"streamId":"0","mediaType":"audio","source":{"path":"a"}}})",
                 "invalid type: boolean `true`, expected a number or a decimal text"},
        ReadCase{"missing_source", S,
                 R"({"track":{"fileId":"1","streamId":"0","mediaType":"audio"},"base":[],"totalDuration":1})",
                 "missing field `source`"},
        ReadCase{"strict_missing_total", S, fmt::format(R"({{{},"base":[]}})", kTrack), "missing field `totalDuration`"},
        ReadCase{"strict_missing_base_first", S, fmt::format(R"({{{}}})", kTrack), "missing field `base`"},
        ReadCase{"lenient_base_and_total_optional", L, fmt::format(R"({{{}}})", kTrack), ""},
        ReadCase{"duplicate_key", L, doc(R"({"start":0,"start":1,"end":2})"), "duplicate field `start`"},
        ReadCase{"alias_and_main_key", S,
                 R"({"track":{"fileId":"1","streamId":"0","mediaType":"audio","trackSource":"x","track_source":"y",)"
                 R"("source":{"path":"a"}},"base":[],"totalDuration":1})",
                 "duplicate field `track_source`"},
        ReadCase{"unknown_keys_skipped", S,
                 doc(R"({"start":0,"end":1,"kind":7,"cameraBubbleSize":[1],"denoiseParams":{}})",
                     R"(,"effects":"not checked here")"),
                 ""},
        ReadCase{"lenient_effects_checked", L, doc("", R"(,"effects":[{"type":"zoomEffect","start":1}])"),
                 "missing field `end`"},
        ReadCase{"lenient_kind_type_checked", L, doc(R"({"start":0,"end":1,"kind":7})"),
                 "invalid type: integer `7`, expected a string"},
        ReadCase{"array_form_refused", L, R"([{"fileId":"1"}])", "invalid type: sequence, expected struct TimelineTrackFile"}),
    [](auto const& row) { return std::string(row.param.name); });

// "{" is a syntax error whatever its message; the table above cannot express "some error".
TEST(ReadTimelineSyntax, BrokenTextFails) {
    EXPECT_FALSE(read_timeline_track_file("{", TimelineReading::Lenient));
    EXPECT_FALSE(read_timeline_track_file("", TimelineReading::Strict));
}

TEST(ReadTimelineValues, DefaultsAndAliases) {
    auto text = fmt::format(
        R"({{"track":{{"fileId":"3","streamId":"1","mediaType":"audio","trackSource":"camera","muted":true,)"
        R"("source":{{"path":"s.wav"}}}},"base":[{{"start":0,"end":1000,"volume":2}}],"totalDuration":1000,)"
        R"("effects":[{{"start":0,"end":5}}]}})");
    auto strict = read_timeline_track_file(text, TimelineReading::Strict);
    ASSERT_TRUE(strict) << strict.error();
    EXPECT_EQ(strict->track.track_source, "camera");
    EXPECT_TRUE(strict->track.muted.is_null());
    EXPECT_TRUE(strict->effects.empty());
    ASSERT_EQ(strict->base.size(), 1u);
    EXPECT_EQ(strict->base[0].source_offset, 0.0);
    EXPECT_FALSE(strict->base[0].afix_selection);
    EXPECT_EQ(strict->base[0].volume, 2.0);
    EXPECT_EQ(strict->total_duration, 1000.0);

    auto lenient = read_timeline_track_file(text, TimelineReading::Lenient);
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(lenient->track.muted, Json(true));
    ASSERT_EQ(lenient->effects.size(), 1u);
    EXPECT_EQ(lenient->effects[0].type, "");
    EXPECT_TRUE(lenient->effects[0].params.is_null());
    EXPECT_FALSE(lenient->base[0].source_offset);
}

TEST(WriteTimeline, CompactDeclaredOrderNullsForAbsent) {
    auto text = R"({"track":{"fileId":"3","streamId":"1","mediaType":"audio","trackSource":"camera",)"
                R"("source":{"path":"s.wav"}},"effects":[],"base":[{"start":0,"end":1000,"volume":0.5,)"
                R"("afixPath":"x.wav","denoisePreview":{"path":"d.wav"}}],"totalDuration":1000})";
    auto file = read_timeline_track_file(text, TimelineReading::Strict);
    ASSERT_TRUE(file) << file.error();
    file->base[0].playback_speed = std::nan("");
    auto written = write_timeline_track_file(*file);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written,
              R"({"track":{"fileId":"3","streamId":"1","mediaType":"audio","track_source":"camera",)"
              R"("source":{"path":"s.wav"}},"base":[{"id":null,"start":0,"end":1000,"sourceOffset":0,)"
              R"("volume":0.5,"playbackSpeed":null,"afixPath":"x.wav","afixSelection":false,"denoise":null,)"
              R"("denoisePreview":{"path":"d.wav"}}],"totalDuration":1000})");
    auto again = read_timeline_track_file(*written, TimelineReading::Strict);
    ASSERT_TRUE(again) << again.error();
}

TEST(WriteTimeline, LenientRecordWritesIdsAsTextAndWholeTimes) {
    auto file = read_timeline_track_file(
        R"({"track":{"fileId":7,"streamId":"2","mediaType":"audio","source":{"path":"s"}},)"
        R"("base":[{"start":10.5,"end":-0.5}],"totalDuration":99.5})",
        TimelineReading::Lenient);
    ASSERT_TRUE(file) << file.error();
    auto written = write_timeline_track_file(*file);
    ASSERT_TRUE(written) << written.error();
    EXPECT_NE(written->find(R"("fileId":"7")"), std::string::npos) << *written;
    EXPECT_NE(written->find(R"("start":11,"end":-1)"), std::string::npos) << *written;
    EXPECT_NE(written->find(R"("totalDuration":100)"), std::string::npos) << *written;
}

TEST(TimelineNames, FileNameAndRounding) {
    EXPECT_EQ(timeline_track_file_name(12, -1), "ts_12_-1.json");
    EXPECT_EQ(round_timeline_ms(2.5), 3u);
    EXPECT_EQ(round_timeline_ms(2.4999), 2u);
    EXPECT_EQ(round_timeline_ms(-3), 0u);
    EXPECT_EQ(round_timeline_ms(std::nan("")), 0u);
    EXPECT_EQ(round_timeline_ms(1e30), UINT64_MAX);
}

}  // namespace
}  // namespace fendra::timeline
