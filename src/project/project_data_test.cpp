#include "src/project/project_data.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace fendra {
namespace {

using platform::json::Json;

// A document as the writer produces it, touching every record and every omit-or-null rule.
constexpr std::string_view kFullDocument = R"({
  "files": [
    {
      "id": 1,
      "probed": true,
      "info": {
        "duration": 12500,
        "size": 1048576,
        "bitRate": "671088",
        "formatName": "mov,mp4,m4a,3gp,3g2,mj2",
        "streams": [
          {
            "id": 0,
            "streamType": "video",
            "codecName": "h264",
            "width": 1920,
            "height": 1080,
            "fps": "30/1",
            "pixelFormat": "yuv420p",
            "sampleRate": null,
            "channels": null,
            "channelLayout": null,
            "videoExtract": {
              "width": 1920,
              "height": 1080,
              "fps": "30/1",
              "filePath": "extract_1_0.mp4"
            },
            "language": "und",
            "default": true,
            "forced": false,
            "startTime": 0.033
          },
          {
            "id": 1,
            "streamType": "audio",
            "codecName": "aac",
            "width": null,
            "height": null,
            "fps": null,
            "pixelFormat": null,
            "sampleRate": "48000",
            "channels": 2,
            "channelLayout": "stereo",
            "audioExtract": {
              "sampleRate": 16000,
              "filePath": "extract_1_1.wav"
            },
            "transcribeOutput": {
              "filePath": "/elsewhere/t.json"
            },
            "language": null,
            "default": null,
            "forced": null
          }
        ]
      },
      "filePath": "media/clip \"one\".mov",
      "removed": false,
      "importStartMs": 500,
      "importDurationMs": 18446744073709551615
    },
    {
      "id": -7,
      "probed": false,
      "info": null,
      "filePath": "/abs/other.wav",
      "removed": true
    }
  ],
  "recordingInteractionsPath": "recording/interactions.jsonl",
  "camera": {
    "bubblePosition": "bottom-right",
    "bubblePaddingPercentMinSide": 0.1
  },
  "zoom": {}
})";

TEST(ProjectDocument, WriterOutputRoundTripsByteForByte) {
    auto project = parse_project_data(kFullDocument);
    ASSERT_TRUE(project) << project.error();
    ASSERT_EQ(project->files.size(), 2u);
    FileData const& f = project->files[0];
    EXPECT_EQ(f.info->duration, 12500);
    EXPECT_EQ(f.info->streams[0].start_time, 0.033);
    EXPECT_EQ(f.info->streams[1].audio_extract->sample_rate, 16000);
    EXPECT_EQ(f.import_duration_ms, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(project->files[1].info);
    EXPECT_EQ(project->camera->bubble_padding_percent_min_side, 0.1);
    EXPECT_FALSE(project->zoom->auto_zoom_include_movement);
    auto text = serialize_project_data(*project);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, kFullDocument);
    EXPECT_EQ(*parse_project_data(*text), *project);
}

TEST(ProjectDocument, MinimalAndDefaults) {
    auto project = parse_project_data("  \n{\"files\": []}\n\t ");
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(*serialize_project_data(*project), "{\n  \"files\": []\n}");

    auto forms = parse_project_data(R"({"files": [], "camera": {}, "zoom": {"autoZoomIncludeMovement": null},
        "recordingInteractionsPath": null})");
    ASSERT_TRUE(forms) << forms.error();
    EXPECT_EQ(*serialize_project_data(*forms), "{\n  \"files\": [],\n  \"camera\": {},\n  \"zoom\": {}\n}");
}

TEST(ProjectDocument, StreamWithoutExtrasWritesNullsAndOmits) {
    StreamInfo s;
    s.id = 2;
    s.stream_type = "subtitle";
    s.codec_name = "mov_text";
    EXPECT_EQ(platform::json::to_json(s).dump(),
              R"({"id":2,"streamType":"subtitle","codecName":"mov_text","width":null,"height":null,"fps":null,)"
              R"("pixelFormat":null,"sampleRate":null,"channels":null,"channelLayout":null,"language":null,)"
              R"("default":null,"forced":null})");
}

TEST(ProjectDocument, CommandFormIsCompact) {
    auto fd = platform::json::read_value<FileData>(Json::parse(
        R"({"id": 3, "probed": false, "filePath": "a.mov", "removed": false, "sourceTrimStartMs": 5, "x": {}})"));
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(*platform::json::write_text(*fd, platform::json::Style::Compact),
              R"({"id":3,"probed":false,"info":null,"filePath":"a.mov","removed":false,"importStartMs":5})");
}

// ---- Duration reader.

struct DurationCase {
    char const* name;
    std::string_view json;
    std::optional<std::int64_t> ms;
    std::string_view error;  // value form
};
class ProjectDuration : public testing::TestWithParam<DurationCase> {};
TEST_P(ProjectDuration, Table) {
    auto const& c = GetParam();
    Json v = Json::parse(c.json);
    auto r = de_duration_ms(platform::json::Node(v));
    if (c.ms) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, *c.ms);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinMs = std::numeric_limits<std::int64_t>::min();
INSTANTIATE_TEST_SUITE_P(
    All, ProjectDuration,
    testing::Values(
        DurationCase{"integer_ms", "1500", 1500, ""}, DurationCase{"negative_integer", "-20", -20, ""},
        DurationCase{"fraction_seconds", "1.5", 1500, ""}, DurationCase{"whole_float_seconds", "12.0", 12000, ""},
        DurationCase{"exponent_seconds", "1e3", 1000000, ""},
        DurationCase{"integer_text", "\"1500\"", 1500, ""}, DurationCase{"decimal_text", "\"1.5\"", 1500, ""},
        DurationCase{"plus_sign", "\"+7\"", 7, ""}, DurationCase{"minus_sign", "\"-5\"", -5, ""},
        DurationCase{"exponent_text", "\"1e3\"", 1000000, ""},
        DurationCase{"half_away_from_zero", "\"0.0025\"", 3, ""}, DurationCase{"half_up", "\"0.0005\"", 1, ""},
        DurationCase{"half_down", "\"-0.0005\"", -1, ""}, DurationCase{"leading_point", "\".5\"", 500, ""},
        DurationCase{"trailing_point", "\"2.\"", 2000, ""}, DurationCase{"upper_exponent", "\"2E-3\"", 2, ""},
        DurationCase{"twenty_digits", "\"12345678901234567890\"", kMaxMs, ""},
        DurationCase{"infinity_word", "\"Infinity\"", kMaxMs, ""}, DurationCase{"minus_inf", "\"-INF\"", kMinMs, ""},
        DurationCase{"nan_word", "\"nan\"", 0, ""}, DurationCase{"huge_exponent", "\"1e400\"", kMaxMs, ""},
        DurationCase{"huge_float", "1e300", kMaxMs, ""}, DurationCase{"huge_negative", "-1e300", kMinMs, ""},
        DurationCase{"integer_above_i64", "18446744073709551615", kMaxMs, ""},
        DurationCase{"empty_text", "\"\"", std::nullopt, "invalid string for duration"},
        DurationCase{"lone_minus", "\"-\"", std::nullopt, "invalid string for duration"},
        DurationCase{"leading_blank", "\" 12\"", std::nullopt, "invalid string for duration"},
        DurationCase{"unit", "\"12ms\"", std::nullopt, "invalid string for duration"},
        DurationCase{"two_points", "\"1.2.3\"", std::nullopt, "invalid string for duration"},
        DurationCase{"bare_exponent", "\"1e\"", std::nullopt, "invalid string for duration"},
        DurationCase{"null", "null", std::nullopt, "unsupported type for duration field"},
        DurationCase{"bool", "true", std::nullopt, "unsupported type for duration field"},
        DurationCase{"array", "[]", std::nullopt, "unsupported type for duration field"},
        DurationCase{"object", "{}", std::nullopt, "unsupported type for duration field"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ProjectDocument, DurationFromSecondsIsWrittenAsMilliseconds) {
    auto p = parse_project_data(
        R"({"files": [{"id": 1, "probed": true, "filePath": "a", "removed": false,
            "info": {"duration": "2.5", "size": 1, "bitRate": "", "formatName": "wav", "streams": []}}]})");
    ASSERT_TRUE(p) << p.error();
    auto text = *serialize_project_data(*p);
    EXPECT_NE(text.find("\"duration\": 2500,"), std::string::npos) << text;
    EXPECT_EQ(parse_project_data(text)->files[0].info->duration, 2500);
}

// ---- Strict reading: the error texts.

struct ReadCase {
    char const* name;
    std::string_view text;
    std::string_view error;  // "" = reads
};
class ProjectRead : public testing::TestWithParam<ReadCase> {};
TEST_P(ProjectRead, Table) {
    auto const& c = GetParam();
    auto r = parse_project_data(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error();
        return;
    }
    ASSERT_FALSE(r) << c.text;
    // Every message of the text reader ends with its position; the table names it where it matters.
    static std::regex const position(" at line [0-9]+ column [0-9]+$");
    EXPECT_TRUE(std::regex_search(r.error(), position)) << r.error();
    if (std::regex_search(std::string(c.error), position)) EXPECT_EQ(r.error(), c.error);
    else EXPECT_EQ(std::regex_replace(r.error(), position, ""), c.error);
}

#define FILE_ENTRY(extra) "{\"files\": [{\"id\": 1, \"probed\": true, \"filePath\": \"a\", \"removed\": false" extra "}]}"
#define STREAM(extra) \
    FILE_ENTRY(", \"info\": {\"duration\": 1, \"size\": 1, \"bitRate\": \"\", \"formatName\": \"\", \"streams\": " \
               "[{\"id\": 0, \"streamType\": \"audio\", \"codecName\": \"pcm\"" extra "}]}")

INSTANTIATE_TEST_SUITE_P(
    All, ProjectRead,
    testing::Values(
        ReadCase{"entry", FILE_ENTRY(""), ""},
        ReadCase{"missing_removed", R"({"files": [{"id": 1, "probed": true, "filePath": "a"}]})",
                 "missing field `removed`"},
        ReadCase{"misspelt_key_skipped", R"({"files": [{"id": 1, "probed": true, "FilePath": "a", "removed": false}]})",
                 "missing field `filePath`"},
        ReadCase{"missing_in_order", R"({"files": [{"removed": true}]})", "missing field `id`"},
        ReadCase{"id_out_of_range", R"({"files": [{"id": 2147483648}]})",
                 "invalid value: integer `2147483648`, expected i32"},
        ReadCase{"size_as_text", FILE_ENTRY(R"(, "info": {"duration": 1, "size": "1024"})"),
                 "invalid type: string \"1024\", expected i64"},
        ReadCase{"import_negative", FILE_ENTRY(R"(, "importStartMs": -1)"),
                 "invalid value: integer `-1`, expected u64"},
        ReadCase{"import_fraction", FILE_ENTRY(R"(, "importStartMs": 1.5)"),
                 "invalid type: floating point `1.5`, expected u64"},
        ReadCase{"import_null", FILE_ENTRY(R"(, "importStartMs": null)"), ""},
        ReadCase{"alias", FILE_ENTRY(R"(, "sourceTrimStartMs": 500)"), ""},
        ReadCase{"alias_with_main", FILE_ENTRY(R"(, "importStartMs": 1, "sourceTrimStartMs": 500)"),
                 "duplicate field `importStartMs`"},
        ReadCase{"repeated_key", FILE_ENTRY(R"(, "removed": true)"), "duplicate field `removed`"},
        ReadCase{"duration_text_error", FILE_ENTRY(R"(, "info": {"duration": "1 s"})"),
                 "invalid string for duration"},
        ReadCase{"duration_type_error", FILE_ENTRY(R"(, "info": {"duration": {}})"),
                 "unsupported type for duration field"},
        ReadCase{"width_negative", STREAM(R"(, "width": -1)"), ""},
        ReadCase{"fps_number", STREAM(R"(, "videoExtract": {"width": 1, "height": 1, "fps": 30, "filePath": "v"})"),
                 "invalid type: integer `30`, expected a string"},
        ReadCase{"sample_rate_float", STREAM(R"(, "audioExtract": {"sampleRate": 48000.0, "filePath": "x"})"),
                 "invalid type: floating point `48000.0`, expected i32"},
        ReadCase{"sample_rate_range", STREAM(R"(, "audioExtract": {"sampleRate": 3000000000, "filePath": "x"})"),
                 "invalid value: integer `3000000000`, expected i32"},
        ReadCase{"audio_extract_null", STREAM(R"(, "audioExtract": null)"), ""},
        ReadCase{"audio_extract_pair", STREAM(R"(, "audioExtract": [48000, "a.wav"])"), ""},
        ReadCase{"audio_extract_one", STREAM(R"(, "audioExtract": [48000])"),
                 "invalid length 1, expected struct AudioExtract with 2 elements"},
        ReadCase{"audio_extract_three", STREAM(R"(, "audioExtract": [48000, "a", 1])"),
                 "invalid length 3, expected fewer elements in array"},
        ReadCase{"audio_extract_text", STREAM(R"(, "audioExtract": "a.wav")"),
                 "invalid type: string \"a.wav\", expected struct AudioExtract"},
        ReadCase{"video_extract_empty", STREAM(R"(, "videoExtract": {})"),
                 "missing field `width`"},
        ReadCase{"video_extract_no_height", STREAM(R"(, "videoExtract": {"width": 1, "fps": "1"})"),
                 "missing field `height`"},
        ReadCase{"video_extract_short", STREAM(R"(, "videoExtract": [1, 2, "3"])"),
                 "invalid length 3, expected struct VideoExtract with 4 elements"},
        ReadCase{"transcribe_empty_array", STREAM(R"(, "transcribeOutput": [])"),
                 "invalid length 0, expected struct TranscribeOutput with 1 element"},
        ReadCase{"transcribe_repeated_path", STREAM(R"(, "transcribeOutput": {"filePath": "a", "filePath": "b"})"),
                 "duplicate field `filePath`"},
        ReadCase{"unknown_nested_everywhere",
                 R"({"x": {"y": [1, {"z": null}]}, "files": [{"q": [], "id": 1, "probed": true, "filePath": "a",
                     "removed": false}], "camera": {"k": {"deep": true}}, "zoom": {"other": 1}})",
                 ""},
        ReadCase{"camera_padding_text", R"({"files": [], "camera": {"bubblePaddingPercentMinSide": "1"}})",
                 "invalid type: string \"1\", expected f64"},
        ReadCase{"zoom_not_bool", R"({"files": [], "zoom": {"autoZoomIncludeMovement": 1}})",
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"project_array_form", R"([[], "r.jsonl"])", ""},
        ReadCase{"project_array_empty", R"([])",
                 "invalid length 0, expected struct ProjectData with 4 elements"},
        ReadCase{"file_array_form", R"({"files": [[1, true, null, "a", false]]})", ""},
        ReadCase{"file_array_short", R"({"files": [[1, true, null, "a"]]})",
                 "invalid length 4, expected struct FileData with 7 elements"},
        ReadCase{"probe_array_short", FILE_ENTRY(R"(, "info": [1, 2, "", ""])"),
                 "invalid length 4, expected struct FileProbeInfo with 5 elements"},
        ReadCase{"stream_array_short", FILE_ENTRY(R"(, "info": [1, 2, "", "", [[0, "audio", "pcm"]]])"),
                 "invalid length 3, expected struct StreamInfo with 17 elements"},
        ReadCase{"missing_files", R"({})", "missing field `files`"},
        ReadCase{"empty_text", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        ReadCase{"top_level_null", "null", "invalid type: null, expected struct ProjectData"},
        ReadCase{"second_object", R"({"files": []} {})", "trailing characters at line 1 column 15"},
        ReadCase{"garbage_after", "{\"files\": []}\n  x", "trailing characters at line 2 column 3"}),
    [](auto const& i) { return std::string(i.param.name); });
#undef STREAM
#undef FILE_ENTRY

TEST(ProjectDocument, CommandArgumentKeepsLastOfARepeatedKey) {
    // A parsed argument has already kept the last value; an alias with its main key still fails.
    auto parsed = platform::json::parse_value(R"({"filePath": "a", "filePath": "b"})");
    ASSERT_TRUE(parsed);
    auto t = platform::json::read_value<TranscribeOutput>(*parsed);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->file_path, "b");
    auto both = platform::json::read_value<FileData>(Json::parse(
        R"({"id": 1, "probed": true, "filePath": "a", "removed": false, "sourceTrimDurationMs": 1, "importDurationMs": 2})"));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "duplicate field `importDurationMs`");
}

}  // namespace
}  // namespace fendra
