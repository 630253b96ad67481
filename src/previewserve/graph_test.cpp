#include "src/previewserve/graph.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/temp_dir.h"
#include "src/previewserve/preview_server.h"

namespace fendra::previewserve {
namespace {

using platform::json::Json;

Json minimal() {
    return {{"version", 1},           {"audioTracks", Json::array()},          {"videoMain", Json::array()},
            {"videoCamera", Json::array()}, {"videoMainZoomEffects", Json::array()},
            {"videoMainClickIndicators", Json::array()}};
}

Json video(std::uint64_t start, Json kind = "normal") {
    return {{"absPath", "/v.mp4"}, {"compStartMs", start}, {"compEndMs", start + 1000}, {"sourceStartMs", 0},
            {"playbackSpeed", 1}, {"kind", kind}};
}

struct GraphReadCase {
    char const* name;
    std::function<void(Json&)> edit;
    char const* error;  // empty: accepted
};

class GraphReading : public ::testing::TestWithParam<GraphReadCase> {};

TEST_P(GraphReading, Table) {
    auto const& c = GetParam();
    Json g = minimal();
    c.edit(g);
    auto r = platform::json::read_value<PreviewServeGraphV1>(g);
    if (std::string(c.error).empty()) {
        EXPECT_TRUE(r) << r.error();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, GraphReading,
    ::testing::Values(
        GraphReadCase{"empty_object", [](Json& g) { g = Json::object(); }, "missing field `version`"},
        GraphReadCase{"version_alone", [](Json& g) { g = Json{{"version", 1}}; }, "missing field `audioTracks`"},
        GraphReadCase{"version_too_wide", [](Json& g) { g["version"] = 4294967296ULL; },
                 "invalid value: integer `4294967296`, expected u32"},
        GraphReadCase{"version_negative", [](Json& g) { g["version"] = -1; }, "invalid value: integer `-1`, expected u32"},
        GraphReadCase{"version_fraction", [](Json& g) { g["version"] = 1.5; },
                 "invalid type: floating point `1.5`, expected u32"},
        GraphReadCase{"version_seven_kept", [](Json& g) { g["version"] = 7; }, ""},
        GraphReadCase{"null_interactions", [](Json& g) { g["interactionsPath"] = nullptr; }, ""},
        GraphReadCase{"kind_object_form", [](Json& g) { g["videoMain"] = Json::array({video(0, Json{{"freezeFrame", nullptr}})}); }, ""},
        GraphReadCase{"kind_unknown", [](Json& g) { g["videoMain"] = Json::array({video(0, "freeze")}); },
                 "unknown variant `freeze`, expected `normal` or `freezeFrame`"},
        GraphReadCase{"comp_start_written_as_float",
                 [](Json& g) {
                     auto v = video(0);
                     v["compStartMs"] = Json::parse("1.0");
                     g["videoMain"] = Json::array({v});
                 },
                 "invalid type: floating point `1.0`, expected u64"},
        GraphReadCase{"null_muted",
                 [](Json& g) {
                     g["audioTracks"] = Json::array({{{"trackKey", "a"}, {"muted", nullptr}, {"segments", Json::array()}}});
                 },
                 "invalid type: null, expected a boolean"},
        GraphReadCase{"click_missing_x",
                 [](Json& g) { g["videoMainClickIndicators"] = Json::array({{{"startMs", 1}, {"endMs", 2}, {"y", 0.5}}}); },
                 "missing field `x`"},
        GraphReadCase{"extra_key_ignored",
                 [](Json& g) {
                     auto v = video(0);
                     v["label"] = "x";
                     g["videoMain"] = Json::array({v});
                 },
                 "" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(GraphOperations, DurationAndZoomSegments) {
    PreviewServeGraphV1 g;
    EXPECT_EQ(graph_duration_ms(g), 0u);
    g.audio_tracks.push_back({"m", true, {{"/a.wav", 0, 9000, 0, 1.0f, 1.0f}}});
    EXPECT_EQ(graph_duration_ms(g), 9000u);
    g.video_main_click_indicators.push_back({14000, 15000, 0.5f, 0.5f});
    EXPECT_EQ(graph_duration_ms(g), 15000u);
    auto zs = build_zoom_segments({{0, 100, 2.0f, 0.25f, 0.75f, std::string("bounded"), std::nullopt}});
    ASSERT_EQ(zs.size(), 1u);
    EXPECT_EQ(zs[0].amount, 2.0);
    EXPECT_EQ(zs[0].anchor_x, 0.25);
    EXPECT_FALSE(zs[0].exact_preview);
    EXPECT_EQ(zs[0].follow_mode, "bounded");
}

TEST(GraphOperations, ClickIndicatorsWithoutALogAreDropped) {
    PreviewServeGraphV1 g;
    g.video_main_click_indicators.push_back({1, 2, 0.5f, 0.5f});
    populate_runtime_click_indicators(g);
    EXPECT_TRUE(g.video_main_click_indicators.empty());
    g.video_main_click_indicators.push_back({1, 2, 0.5f, 0.5f});
    g.interactions_path = "/nonexistent/recording-interactions.v1.jsonl";
    populate_runtime_click_indicators(g);
    EXPECT_TRUE(g.video_main_click_indicators.empty());
}

// A segment's audio stream is written only when set, so graphs without one read and write as
// before; one given is read back.
TEST(GraphOperations, AudioStreamIndexOnlyWhenGiven) {
    graph::PreviewServeAudioSegmentV1 plain{"/a.mp4", 0, 1000, 0, 1.0f, 1.0f};
    Json written = platform::json::to_json(plain);
    EXPECT_FALSE(written.contains("streamIndex")) << written.dump();
    EXPECT_EQ(written.size(), 6u) << written.dump();
    auto with = plain;
    with.stream_index = 2;
    written = platform::json::to_json(with);
    EXPECT_EQ(written["streamIndex"], 2);
    auto back = platform::json::read_value<graph::PreviewServeAudioSegmentV1>(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, with);
    written["streamIndex"] = nullptr;
    back = platform::json::read_value<graph::PreviewServeAudioSegmentV1>(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
    written["streamIndex"] = "1";
    EXPECT_FALSE(platform::json::read_value<graph::PreviewServeAudioSegmentV1>(written));
}

TEST(GraphOperations, DeepCopyIsEqualAndIndependent) {
    auto g = *platform::json::read_value<PreviewServeGraphV1>(minimal());
    g.video_main.push_back({"/v.mp4", 0, 10, 0, 1.0f, {}, std::nullopt, std::string("small"), std::nullopt});
    auto copy = g.clone();
    EXPECT_EQ(copy, g);
    copy.video_main[0].abs_path = "/w.mp4";
    EXPECT_EQ(g.video_main[0].abs_path, "/v.mp4");
}

TEST(GraphOperations, ExportContext) {
    PreviewServeState state;
    auto r = resolve_export_context(state, std::string("   "), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no previewserve session selected and no graph provided");
    r = resolve_export_context(state, std::string("  "), PreviewServeGraphV1{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session_key, "manual");
    state.inner.with_lock([](PreviewServeInner& i) {
        i.foreground_session_id = "fg";
        i.graphs["fg"] = PreviewServeGraphV1{};
    });
    r = resolve_export_context(state, std::string("other"), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no previewserve graph for session: other");
    r = resolve_export_context(state, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session_key, "fg");
}

struct PathCase {
    char const* name;
    std::optional<std::string> project;  // "{root}" is replaced by the test folder
    std::optional<std::string> output;
    char const* label;
    char const* expected;  // relative to the root, or the error text
    bool ok;
};

class DebugExportPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DebugExportPath, StaysInsideTheProject) {
    auto const& c = GetParam();
    auto dir = *platform::fs::TempDir::create("debug-export");
    auto root = std::filesystem::weakly_canonical(dir.path()).string();
    std::ofstream(dir.path() / "project.json") << "{}";
    std::filesystem::create_directories(dir.path() / "plain");
    auto fill = [&](std::optional<std::string> v) -> std::optional<std::string> {
        if (!v) return v;
        auto at = v->find("{root}");
        if (at != std::string::npos) v->replace(at, 6, root);
        return v;
    };
    auto r = debug_export_output_path(fill(c.project), fill(c.output), c.label, 48000, 1234);
    if (c.ok) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, root + "/" + c.expected);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *fill(std::string(c.expected)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, DebugExportPath,
    ::testing::Values(
        PathCase{"default_name", "{root}", std::nullopt, "ps 1/x", "debug-previewserve-audio-ps_1_x-48000hz-1234.wav", true},
        PathCase{"plain_label", "{root}", std::nullopt, "ps-1-2", "debug-previewserve-audio-ps-1-2-48000hz-1234.wav", true},
        PathCase{"bare_name", "{root}", "out.wav", "l", "out.wav", true},
        PathCase{"absolute_inside", "{root}", "{root}/sub/out.wav", "l", "sub/out.wav", true},
        PathCase{"drive_letter_is_relative_here", "{root}", "C:/x.wav", "l", "C:/x.wav", true},
        PathCase{"relative_without_project", std::nullopt, "out.wav", "l",
                 "project_path is required when output_path is relative", false},
        PathCase{"omitted_without_project", "  ", std::nullopt, "l",
                 "project_path is required when output_path is omitted", false},
        PathCase{"absolute_without_project", std::nullopt, "/tmp/x.wav", "l",
                 "project_path is required: the debug export writes only inside the project folder", false},
        PathCase{"escapes_with_dotdot", "{root}", "../evil.wav", "l",
                 "debug export path must lie inside the project folder: ../evil.wav", false},
        PathCase{"absolute_outside", "{root}", "/etc/evil.wav", "l",
                 "debug export path must lie inside the project folder: /etc/evil.wav", false},
        PathCase{"folder_without_project_document", "{root}/plain", "out.wav", "l",
                 "not a project folder (it holds no project.json): {root}/plain", false},
        PathCase{"root_directory", "/", "tmp/out.wav", "l", "not a project folder (it holds no project.json): /", false},
        PathCase{"output_is_a_folder", "{root}", "plain", "l", "debug export path is a directory: {root}/plain", false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fendra::previewserve
