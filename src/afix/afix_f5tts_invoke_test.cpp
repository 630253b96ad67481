// Voice replacement with an F5-TTS group through the real fendra-invoke binary and the runtime's
// own F5-TTS job: the tiny F5-TTS and Vocos folders of scripts/golden/{f5tts,vocos}_fixtures.py
// installed where the catalogue puts the `f5-tts-mlx` group, the bundle's filter table beside the
// harness, and a generated project. Labelled slow: generating the project (ffmpeg, espeak-ng) and
// both model folders (PyTorch) and running the harness end to end takes about 30 s, more on a busy
// machine.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/fs/fs.h"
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
using afix_testing::tool;

TEST(AfixF5TtsInvokeSlow, APreviewSpokenByTheF5TtsJob) {
    ASSERT_TRUE(fs::exists(fs::path(FENDRA_BUILD_DIR) / "src/invoke/tarnik_F5TTS.bundle/Contents/Resources/mel_filters.npy"));
    auto app_data = platform::fs::TempDir::create("afix-f5-data");
    auto root = platform::fs::TempDir::create("afix-f5-project");
    auto fixtures = platform::fs::TempDir::create("afix-f5-models");
    ASSERT_TRUE(app_data && root && fixtures);
    for (char const* script : {"vocos_fixtures.py", "f5tts_fixtures.py"})
        ASSERT_TRUE(tool("/usr/bin/python3", {std::string(FENDRA_SOURCE_DIR) + "/scripts/golden/" + script,
                                              fixtures->path().string()}));
    fs::path const models = app_data->path() / "models";
    ASSERT_TRUE(platform::fs::copy_recursive(fixtures->path() / "f5_mlx", models / "f5-tts-mlx"));
    ASSERT_TRUE(platform::fs::copy_recursive(fixtures->path() / "vocos_mlx", models / "vocos-mel-24khz-mlx-comm"));
    auto tools = utils::ffmpeg_tools_dir(app_data->path());
    fs::create_directories(tools);
    for (char const* name : {"ffmpeg", "ffprobe"}) fs::create_symlink(fs::path("/usr/bin") / name, tools / name);
    std::ofstream(app_data->path() / "config.json") << R"({"model_backend":"tarnik","models":{"tts":"f5-tts-mlx"}})";
    auto project = make_generated_project(root->path() / "p");
    ASSERT_TRUE(project) << project.error();

    Json const args = {{"projectPath", project->dir.string()}, {"trackKey", "1:1"}, {"impactStartMs", 1000},
                       {"impactEndMs", 3500}, {"windowStartMs", 1000}, {"windowEndMs", 3500},
                       {"editedText", "We speak new words here."}, {"ttsModelGroupId", "f5-tts-mlx"}};
    auto out = platform::process::run({.program = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
                                       .args = {"--app-data", app_data->path().string(), "--timeout", "120"},
                                       .stdin_bytes = Json{{"cmd", "afix_generate_preview"}, {"args", args}}.dump() + "\n"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    Json answer;
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && (value.contains("ok") || value.contains("error"))) answer = value;
    }
    ASSERT_TRUE(answer.contains("ok")) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_EQ(answer["ok"]["modelId"], "f5-tts-mlx");
    fs::path const preview = answer["ok"]["previewPath"].get<std::string>();
    auto probed = probe(preview);
    ASSERT_TRUE(probed.contains("streams")) << probed.dump();
    EXPECT_EQ(probed["streams"][0]["sample_rate"], "16000");
    EXPECT_GT(probe_seconds(preview), 0.5);
    // The job's own 24 kHz file lies beside the preview.
    bool found = false;
    for (auto const& e : fs::directory_iterator(project->dir))
        if (e.path().filename().string().ends_with("-24khz.wav") &&
            e.path().filename().string().starts_with("ts-afix-")) {
            found = true;
            EXPECT_EQ(probe(e.path())["streams"][0]["sample_rate"], "24000");
        }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace fendra::afix
