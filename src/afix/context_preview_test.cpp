// The context previews, their manifest and the window preview video on a generated project, with
// real ffmpeg and ffprobe, through the headless app's dispatcher.
#include <gtest/gtest.h>

#include <fstream>

#include "src/afix/afix_test_support.h"
#include "src/afix/afix_util.h"
#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"

namespace fendra::afix {
namespace {

namespace fs = std::filesystem;
using afix_testing::GeneratedProject;
using afix_testing::make_generated_project;
using afix_testing::probe;
using afix_testing::probe_seconds;
using afix_testing::speak;
using platform::json::Json;

class AfixPreviewMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_test::install_system_tools();
        auto app = commands::testing::CommandTestApp::start("afix-preview");
        ASSERT_TRUE(app) << app.error();
        s_app = std::move(*app).release();
        auto project = make_generated_project(s_app->root() / "project");
        ASSERT_TRUE(project) << project.error();
        s_project = new GeneratedProject(*project);
        ASSERT_TRUE(speak("These are the new words.", s_project->dir / "speech.wav", 16000));
    }
    static void TearDownTestSuite() {
        delete s_project;
        delete s_app;
    }

    Json call(std::string const& name, Json args) {
        auto answer = s_app->invoke(name, std::move(args));
        return answer.ok ? answer.value : Json{{"error", answer.value}};
    }
    Json args(Json extra = Json::object()) {
        Json a = {{"projectPath", s_project->dir.string()}, {"trackKey", "1:1"}, {"afixPath", "speech.wav"},
                  {"windowStartMs", 2000}, {"windowEndMs", 3500}, {"contextMs", 1500}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }

    static inline commands::testing::CommandTestApp* s_app = nullptr;
    static inline GeneratedProject* s_project = nullptr;
};

uint64_t sum_of(Json const& pieces) {
    uint64_t total = 0;
    for (auto const& p : pieces) total += p["durationMs"].get<uint64_t>();
    return total;
}

class AfixFitMedia : public AfixPreviewMedia, public ::testing::WithParamInterface<char const*> {};

TEST_P(AfixFitMedia, LastsItsPreviewInSoundAndPicture) {
    uint64_t const speech = *probe_media_duration_ms(s_project->dir / "speech.wav");
    {
        char const* fit = GetParam();
        Json a = args({{"fit", fit}, {"postGeneratedGapMs", 300}});
        Json answer = call("afix_build_context_preview", a);
        ASSERT_TRUE(answer.contains("audioPreviewPath")) << answer.dump();
        uint64_t const length = answer["previewDurationMs"];
        EXPECT_NEAR(probe_seconds(answer["audioPreviewPath"].get<std::string>()) * 1000, double(length), 2.0);
        auto doc = probe(answer["audioPreviewPath"].get<std::string>());
        EXPECT_EQ(doc["streams"][0]["sample_rate"], "16000");
        EXPECT_EQ(answer["hasVideo"], true);
        ASSERT_TRUE(answer["videoPreviewPath"].is_string()) << answer.dump();
        Json manifest = call("afix_build_context_preview_manifest", a);
        ASSERT_TRUE(manifest.contains("audioPieces")) << manifest.dump();
        // Cut to the span it has, the middle picture of useAsIsTrim falls short of longer speech.
        uint64_t const shortfall =
            std::string(fit) == "useAsIsTrim"
                ? manifest["trimmedAfixDurationMs"].get<uint64_t>() -
                      std::min(manifest["trimmedAfixDurationMs"].get<uint64_t>(), manifest["windowDurationMs"].get<uint64_t>())
                : 0;
        // Each joined clip may end on its own frame boundary.
        EXPECT_NEAR(probe_seconds(answer["videoPreviewPath"].get<std::string>()) * 1000, double(length - shortfall),
                    34.0 * 5);
        EXPECT_EQ(sum_of(manifest["audioPieces"]), length);
        EXPECT_EQ(sum_of(manifest["videoPieces"]), length - shortfall);
        EXPECT_EQ(manifest["afixDurationMs"], speech);
        EXPECT_EQ(manifest["fit"], fit);
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, AfixFitMedia,
                         ::testing::Values("speedAudio", "speedVideo", "useAsIs", "useAsIsFreeze", "useAsIsTrim"),
                         [](auto const& i) { return std::string(i.param); });

TEST_F(AfixPreviewMedia, ARepeatReusesTheAudioFile) {
    Json a = args({{"fit", "useAsIs"}, {"afixTrimStartMs", 100}, {"afixTrimEndMs", 900}});
    Json first = call("afix_build_context_preview", a);
    ASSERT_TRUE(first.contains("audioPreviewPath")) << first.dump();
    EXPECT_TRUE(fs::path(first["afixPath"].get<std::string>()).filename().string().starts_with("afix-trim-1-1-"));
    fs::path audio = first["audioPreviewPath"].get<std::string>();
    auto const stamp = fs::last_write_time(audio);
    Json second = call("afix_build_context_preview", a);
    EXPECT_EQ(second["audioPreviewPath"], first["audioPreviewPath"]);
    EXPECT_EQ(fs::last_write_time(audio), stamp);

    // The track's audio extract changed (a re-extraction, a denoise): the old preview is not served.
    fs::path const extract = s_project->dir / "mic.wav";
    fs::last_write_time(extract, fs::last_write_time(extract) + std::chrono::seconds(5));
    Json third = call("afix_build_context_preview", a);
    ASSERT_TRUE(third.contains("audioPreviewPath")) << third.dump();
    EXPECT_NE(third["audioPreviewPath"], first["audioPreviewPath"]);
    EXPECT_TRUE(fs::exists(third["audioPreviewPath"].get<std::string>()));
}

TEST_F(AfixPreviewMedia, WithoutGeneratedAudioTheWindowPlaysAsEdited) {
    Json off = call("afix_build_context_preview", args({{"includeGeneratedAudio", false}, {"fit", "speedVideo"}}));
    ASSERT_TRUE(off.contains("previewDurationMs")) << off.dump();
    EXPECT_EQ(off["previewDurationMs"], 4500);  // the window with its context, unchanged
    Json manifest = call("afix_build_context_preview_manifest", args({{"includeGeneratedAudio", false}}));
    EXPECT_EQ(manifest["fit"], "useAsIs");
    EXPECT_EQ(manifest["audioPieces"][1]["section"], "middle");

    EXPECT_EQ(call("afix_build_context_preview", args({{"afixPath", " "}})), (Json{{"error", "missing afixPath"}}));
    EXPECT_EQ(call("afix_build_context_preview", args({{"afixPath", "gone.wav"}})),
              (Json{{"error", "AFIX preview audio input not found: " + (s_project->dir / "gone.wav").string()}}));
    EXPECT_EQ(call("afix_build_context_preview_manifest", args({{"trackKey", "1:9"}})),
              (Json{{"error", "stream id 9 not found in file 1"}}));
}

TEST_F(AfixPreviewMedia, AudioOnlyAndMismatchedStreamSizes) {
    // A copy of the project whose screen stream says 1920x1080 while its extract is 1280x720, and
    // one without video at all.
    fs::path odd = s_app->root() / "odd";
    fs::create_directories(odd);
    for (char const* name : {"mic.wav", "screen.mp4", "camera-1.mp4", "transcript.json", "speech.wav", "ts_1_1.json"})
        fs::copy_file(s_project->dir / name, odd / name, fs::copy_options::overwrite_existing);
    nlohmann::json doc;
    {
        std::ifstream in(s_project->dir / "project.json");
        doc = nlohmann::json::parse(in);
    }
    nlohmann::json sized = doc;
    for (auto& stream : sized["files"][0]["info"]["streams"])
        if (stream["id"] == 0) stream["width"] = 1920, stream["height"] = 1080;
    std::ofstream(odd / "project.json") << sized.dump();
    Json a = args({{"projectPath", odd.string()}, {"fit", "useAsIsFreeze"}, {"postGeneratedGapMs", 400}});
    Json answer = call("afix_build_context_preview", a);
    ASSERT_TRUE(answer["videoPreviewPath"].is_string()) << answer.dump();
    auto v = probe(answer["videoPreviewPath"].get<std::string>());
    EXPECT_EQ(v["streams"][0]["width"], 1280);
    Json manifest = call("afix_build_context_preview_manifest", a);
    EXPECT_EQ(manifest["videoWidth"], 1920);
    bool freeze = false;
    for (auto const& p : manifest["videoPieces"]) freeze |= p["kind"] == "freeze";
    EXPECT_TRUE(freeze) << manifest["videoPieces"].dump();

    nlohmann::json audio_only = doc;
    for (auto& stream : audio_only["files"][0]["info"]["streams"]) stream.erase("videoExtract");
    std::ofstream(odd / "project.json") << audio_only.dump();
    answer = call("afix_build_context_preview", a);
    ASSERT_TRUE(answer.contains("hasVideo")) << answer.dump();
    EXPECT_EQ(answer["hasVideo"], false);
    EXPECT_TRUE(answer["videoPreviewPath"].is_null());
    manifest = call("afix_build_context_preview_manifest", a);
    EXPECT_TRUE(manifest["videoPieces"].empty());
    EXPECT_TRUE(manifest["videoSourcePath"].is_null());
    EXPECT_EQ(call("afix_build_preview_video", {{"projectPath", odd.string()}, {"trackKey", "1:1"}, {"windowStartMs", 0},
                                                {"windowEndMs", 1000}}),
              (Json{{"error", "no video stream available for AFIX preview"}}));
}

TEST_F(AfixPreviewMedia, WindowVideoShowsTheScreenForTheSumOfItsSlices) {
    std::string video_timeline = R"({"track":{"fileId":"1","streamId":"0","mediaType":"video","source":{"path":"screen.mp4"}},)"
                                 R"("base":[{"start":0,"end":1000,"sourceOffset":5000},{"start":2000,"end":4000,"sourceOffset":0}],)"
                                 R"("totalDuration":4000})";
    Json answer = call("afix_build_preview_video", {{"projectPath", s_project->dir.string()}, {"trackKey", "1:1"},
                                                    {"windowStartMs", 0}, {"windowEndMs", 3000.4},
                                                    {"timelineJsonByTrack", {{"1:0", video_timeline}}}});
    ASSERT_TRUE(answer.contains("previewPath")) << answer.dump();
    fs::path out = answer["previewPath"].get<std::string>();
    EXPECT_TRUE(out.filename().string().starts_with("afix-vid-preview-1-0-")) << out;
    auto doc = probe(out);
    EXPECT_EQ(doc["streams"][0]["width"], 1280);  // the screen, not the camera
    EXPECT_NEAR(probe_seconds(out), 2.0, 0.05);
    EXPECT_EQ(call("afix_build_preview_video", {{"projectPath", s_project->dir.string()}, {"trackKey", "1:1"},
                                                {"windowStartMs", 1000.4}, {"windowEndMs", 999.6}}),
              (Json{{"error", "invalid AFIX preview window"}}));
}

}  // namespace
}  // namespace fendra::afix
