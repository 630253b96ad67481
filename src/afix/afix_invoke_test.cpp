// Voice replacement through the real fendra-invoke binary, out of process, on a generated project:
// one JSON-lines script of calls, each answer checked with ffprobe.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/fs/temp_dir.h"
#include "src/afix/afix_test_support.h"
#include "src/media_tools/tool_paths.h"

namespace fendra::afix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using afix_testing::make_generated_project;
using afix_testing::probe;
using afix_testing::probe_seconds;
using afix_testing::speak;

TEST(AfixInvokeMedia, AScriptOfPreviewsThroughTheHarness) {
    auto app_data = platform::fs::TempDir::create("afix-invoke-data");
    auto root = platform::fs::TempDir::create("afix-invoke-project");
    ASSERT_TRUE(app_data && root);
    auto tools = utils::ffmpeg_tools_dir(app_data->path());
    fs::create_directories(tools);
    for (char const* name : {"ffmpeg", "ffprobe"}) fs::create_symlink(fs::path("/usr/bin") / name, tools / name);
    std::ofstream(app_data->path() / "config.json") << R"({"model_backend":"tarnik","models":{"tts":"chatterbox-tts-mlx"}})";
    auto project = make_generated_project(root->path() / "p");
    ASSERT_TRUE(project) << project.error();
    fs::path const dir = project->dir;
    ASSERT_TRUE(speak("These are the new words.", dir / "speech.wav", 16000));

    Json const base = {{"projectPath", dir.string()}, {"trackKey", "1:1"}};
    auto with = [&](Json extra, Json more = Json::object()) {
        Json a = base;
        for (auto& [k, v] : extra.items()) a[k] = v;
        for (auto& [k, v] : more.items()) a[k] = v;
        return a;
    };
    Json const preview = {{"afixPath", "speech.wav"}, {"windowStartMs", 2000}, {"windowEndMs", 3500}, {"contextMs", 1000}};
    std::vector<std::pair<std::string, Json>> calls = {
        {"afix_generate_preview", with({{"impactStartMs", 2000}, {"impactEndMs", 3500}, {"windowStartMs", 2000},
                                        {"windowEndMs", 3500}, {"editedText", "new words"}})},
        {"afix_prepare_apply_audio", with({{"afixPath", "speech.wav"}, {"afixTrimStartMs", 100}, {"afixTrimEndMs", 1100},
                                           {"windowStartMs", 2000}, {"windowEndMs", 3500}})},
        {"afix_build_context_preview", with(preview, {{"fit", "speedVideo"}})},
        {"afix_build_context_preview", with(preview, {{"fit", "useAsIsFreeze"}, {"postGeneratedGapMs", 300}})},
        {"afix_build_context_preview_manifest", with(preview, {{"fit", "useAsIsFreeze"}})},
        {"afix_build_preview_video", with({{"windowStartMs", 1000}, {"windowEndMs", 2500}})},
    };
    std::string script;
    for (auto const& [command, args] : calls) script += Json{{"cmd", command}, {"args", args}}.dump() + "\n";
    auto out = platform::process::run({.program = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
                                       .args = {"--app-data", app_data->path().string(), "--timeout", "120"},
                                       .stdin_bytes = script});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    std::vector<Json> answers;
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && (value.contains("ok") || value.contains("error"))) answers.push_back(value);
    }
    ASSERT_EQ(answers.size(), calls.size()) << out->stdout_bytes << out->stderr_bytes;

    EXPECT_EQ(answers[0], (Json{{"error", "chatterbox model 'chatterbox-tts-mlx' is not downloaded at " +
                                              (app_data->path() / "models" / "chatterbox-tts-mlx").string()}}));
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
    EXPECT_NEAR(probe_seconds(answers[1]["ok"]["afixPath"].get<std::string>()) * 1000, 1000, 1.0);
    for (int i : {2, 3}) {
        ASSERT_TRUE(answers[i].contains("ok")) << answers[i].dump();
        auto const& a = answers[i]["ok"];
        double const ms = a["previewDurationMs"].get<double>();
        EXPECT_NEAR(probe_seconds(a["audioPreviewPath"].get<std::string>()) * 1000, ms, 2.0);
        ASSERT_TRUE(a["videoPreviewPath"].is_string()) << a.dump();
        EXPECT_NEAR(probe_seconds(a["videoPreviewPath"].get<std::string>()) * 1000, ms, 150.0);
    }
    ASSERT_TRUE(answers[4].contains("ok")) << answers[4].dump();
    uint64_t audio = 0, video = 0;
    for (auto const& p : answers[4]["ok"]["audioPieces"]) audio += p["durationMs"].get<uint64_t>();
    for (auto const& p : answers[4]["ok"]["videoPieces"]) video += p["durationMs"].get<uint64_t>();
    EXPECT_EQ(audio, video);
    EXPECT_EQ(audio, answers[4]["ok"]["chunkSpanMs"].get<uint64_t>() + answers[4]["ok"]["leftContextMs"].get<uint64_t>() +
                         answers[4]["ok"]["rightContextMs"].get<uint64_t>());
    ASSERT_TRUE(answers[5].contains("ok")) << answers[5].dump();
    fs::path window = answers[5]["ok"]["previewPath"].get<std::string>();
    EXPECT_EQ(probe(window)["streams"][0]["width"], 1280);
    // The video timeline follows the audio track's here: no file of its own, so one slice of the window.
    EXPECT_NEAR(probe_seconds(window), 1.5, 0.05);
}

}  // namespace
}  // namespace fendra::afix
