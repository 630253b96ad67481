#include "src/export/export_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "src/export/export_events.h"

namespace fendra::media_export {
namespace {

using platform::json::Json;

Json graph() {
    return {{"version", 1},           {"audioTracks", Json::array()},          {"videoMain", Json::array()},
            {"videoCamera", Json::array()}, {"videoMainZoomEffects", Json::array()},
            {"videoMainClickIndicators", Json::array()}};
}

Json audio() {
    return {{"codec", "aac"}, {"sampleRate", 48000}, {"channels", 2}, {"channelLayout", "stereo"}};
}

Json video_settings() {
    return {{"codec", "h264"},  {"width", 1920},     {"height", 1080},      {"fps", 30.0},
            {"scaling", "fit"}, {"qualityMode", "crf"}, {"qualityValue", 23}};
}

Json request() {
    return {{"projectPath", "/p"}, {"graph", graph()}, {"jobId", "j1"}, {"totalDurationMs", 0},
            {"settings", {{"audioOnly", true}, {"container", "m4a"}, {"audio", audio()}, {"video", video_settings()}}}};
}

struct ReadCase {
    char const* name;
    std::function<void(Json&)> edit;
    char const* error;  // empty: read
    std::function<void(PreviewServeExportRequest const&)> check = {};
};

void PrintTo(ReadCase const& c, std::ostream* os) { *os << c.name; }

class ExportRequestReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ExportRequestReading, Table) {
    auto const& c = GetParam();
    Json v = request();
    c.edit(v);
    auto r = platform::json::read_value<PreviewServeExportRequest>(v);
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(r) << r.error();
        if (c.check) c.check(*r);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

auto settings_of(Json& v) -> Json& { return v["settings"]; }

INSTANTIATE_TEST_SUITE_P(
    All, ExportRequestReading,
    ::testing::Values(
        ReadCase{"whole", [](Json&) {}, "",
                 [](PreviewServeExportRequest const& r) {
                     ASSERT_TRUE(r.settings && r.settings->video);
                     EXPECT_EQ(r.settings->video->quality_value, 23.0);
                     EXPECT_FALSE(r.settings->audio.bitrate_kbps);
                     EXPECT_FALSE(r.camera_overlay);
                 }},
        ReadCase{"empty_object", [](Json& v) { v = Json::object(); }, "missing field `projectPath`"},
        ReadCase{"missing_in_order_graph", [](Json& v) { v.erase("graph"); v.erase("jobId"); },
                 "missing field `graph`"},
        ReadCase{"missing_in_order_job", [](Json& v) { v.erase("jobId"); v.erase("totalDurationMs"); },
                 "missing field `jobId`"},
        ReadCase{"missing_total", [](Json& v) { v.erase("totalDurationMs"); }, "missing field `totalDurationMs`"},
        ReadCase{"empty_project_path", [](Json& v) { v["projectPath"] = ""; }, ""},
        ReadCase{"settings_null_is_absent", [](Json& v) { v["settings"] = nullptr; }, "",
                 [](PreviewServeExportRequest const& r) { EXPECT_FALSE(r.settings); }},
        ReadCase{"settings_absent", [](Json& v) { v.erase("settings"); }, "",
                 [](PreviewServeExportRequest const& r) { EXPECT_FALSE(r.settings); }},
        ReadCase{"video_null", [](Json& v) { settings_of(v)["video"] = nullptr; }, "",
                 [](PreviewServeExportRequest const& r) { EXPECT_FALSE(r.settings->video); }},
        ReadCase{"video_absent", [](Json& v) { settings_of(v).erase("video"); }, "",
                 [](PreviewServeExportRequest const& r) { EXPECT_FALSE(r.settings->video); }},
        ReadCase{"audio_null", [](Json& v) { settings_of(v)["audio"] = nullptr; },
                 "invalid type: null, expected struct ExportAudioSettings"},
        ReadCase{"settings_missing_all", [](Json& v) { v["settings"] = Json::object(); },
                 "missing field `audioOnly`"},
        ReadCase{"settings_missing_container_then_audio",
                 [](Json& v) { settings_of(v).erase("container"); settings_of(v).erase("audio"); },
                 "missing field `container`"},
        ReadCase{"settings_missing_audio", [](Json& v) { settings_of(v).erase("audio"); }, "missing field `audio`"},
        ReadCase{"audio_missing_in_order", [](Json& v) { settings_of(v)["audio"] = Json{{"channelLayout", "x"}}; },
                 "missing field `codec`"},
        ReadCase{"audio_missing_channels",
                 [](Json& v) { settings_of(v)["audio"].erase("channels"); settings_of(v)["audio"].erase("channelLayout"); },
                 "missing field `channels`"},
        ReadCase{"video_missing_in_order",
                 [](Json& v) { settings_of(v)["video"] = Json{{"codec", "h"}, {"width", 1}, {"height", 1}}; },
                 "missing field `fps`"},
        ReadCase{"video_missing_quality_mode",
                 [](Json& v) { settings_of(v)["video"].erase("qualityMode"); settings_of(v)["video"].erase("qualityValue"); },
                 "missing field `qualityMode`"},
        ReadCase{"fps_integer_reads_as_float", [](Json& v) { settings_of(v)["video"]["fps"] = 30; }, "",
                 [](PreviewServeExportRequest const& r) { EXPECT_EQ(r.settings->video->fps, 30.0); }},
        ReadCase{"sample_rate_fraction", [](Json& v) { settings_of(v)["audio"]["sampleRate"] = 44100.5; },
                 "invalid type: floating point `44100.5`, expected u32"},
        ReadCase{"sample_rate_written_as_float", [](Json& v) { settings_of(v)["audio"]["sampleRate"] = Json::parse("44100.0"); },
                 "invalid type: floating point `44100.0`, expected u32"},
        ReadCase{"channels_negative", [](Json& v) { settings_of(v)["audio"]["channels"] = -2; },
                 "invalid value: integer `-2`, expected u32"},
        ReadCase{"channels_too_wide", [](Json& v) { settings_of(v)["audio"]["channels"] = 4294967296ULL; },
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"bitrate_string", [](Json& v) { settings_of(v)["audio"]["bitrateKbps"] = "192"; },
                 "invalid type: string \"192\", expected u32"},
        ReadCase{"bitrate_null_is_absent", [](Json& v) { settings_of(v)["audio"]["bitrateKbps"] = nullptr; }, ""},
        ReadCase{"width_null", [](Json& v) { settings_of(v)["video"]["width"] = nullptr; },
                 "invalid type: null, expected u32"},
        ReadCase{"total_fraction", [](Json& v) { v["totalDurationMs"] = 1.5; },
                 "invalid type: floating point `1.5`, expected u64"},
        ReadCase{"total_full_width", [](Json& v) { v["totalDurationMs"] = std::numeric_limits<std::uint64_t>::max(); },
                 ""},
        ReadCase{"camera_overlay_read", [](Json& v) {
                     v["cameraOverlay"] = Json{{"enabled", true}, {"bubblePosition", "top-left"},
                                               {"bubbleSizePercent", 0.3}, {"bubblePaddingPercentMinSide", 0.05}};
                 }, "",
                 [](PreviewServeExportRequest const& r) {
                     ASSERT_TRUE(r.camera_overlay);
                     EXPECT_EQ(r.camera_overlay->bubble_position, "top-left");
                 }},
        ReadCase{"camera_overlay_null", [](Json& v) { v["cameraOverlay"] = nullptr; }, ""},
        ReadCase{"unknown_keys_ignored", [](Json& v) { v["extra"] = 1; settings_of(v)["audio"]["extra"] = "x"; }, ""}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ExportRequestReading, DuplicateKeysAtEveryLevel) {
    struct Dup {
        char const* text;
        char const* key;
    };
    std::string const g = graph().dump();
    for (auto const& d : {
             Dup{R"({"projectPath":"/p","projectPath":"/q"})", "projectPath"},
             Dup{R"({"jobId":"a","settings":{"audioOnly":true,"audioOnly":false}})", "audioOnly"},
             Dup{R"({"settings":{"audio":{"channels":2,"channels":2}}})", "channels"},
         }) {
        auto r = platform::json::read_text<PreviewServeExportRequest>(d.text);
        ASSERT_FALSE(r) << d.text;
        EXPECT_TRUE(r.error().starts_with(fmt::format("duplicate field `{}`", d.key))) << r.error();
    }
}

TEST(ExportEventWriting, KeysInOrderAndNullsPresent) {
    EXPECT_EQ(export_event_json(ExportEvent{.job_id = "j"}).dump(),
              R"({"jobId":"j","percent":null,"outputPath":null,"stage":null,"elapsedMs":null,"error":null})");
    EXPECT_EQ(export_event_json(ExportEvent{.job_id = "j", .percent = 100, .output_path = "/o/a.wav",
                                            .elapsed_ms = 1234})
                  .dump(),
              R"({"jobId":"j","percent":100,"outputPath":"/o/a.wav","stage":null,"elapsedMs":1234,"error":null})");
}

TEST(ExportEventWriting, ResultKeysInOrderNonFiniteFpsIsNull) {
    PreviewServeMediaExportResult r{.session_id = "manual", .output_path = "/o/a.mp4", .width = 1920,
                                    .height = 1080, .fps = std::numeric_limits<double>::infinity(),
                                    .duration_ms = 5, .audio_tracks = 1, .audio_segments = 2, .video_segments = 3};
    EXPECT_EQ(platform::json::to_json(r).dump(),
              R"({"sessionId":"manual","outputPath":"/o/a.mp4","width":1920,"height":1080,"fps":null,)"
              R"("durationMs":5,"audioTracks":1,"audioSegments":2,"videoSegments":3})");
    r.fps = 29.97;
    r.width.reset();
    EXPECT_EQ(platform::json::to_json(r)["fps"], 29.97);
    EXPECT_TRUE(platform::json::to_json(r)["width"].is_null());
}

}  // namespace
}  // namespace fendra::media_export
