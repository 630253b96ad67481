// Voice replacement on the real Chatterbox job: `afix_generate_preview` through the headless app's
// dispatcher on a generated project, with the job at its tiny test sizes behind the real C entry
// point, gives 16 kHz speech; and through the real fendra-invoke binary, whose runtime installs the
// production job, a model folder holding only model.safetensors answers with the job's status.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/fs/temp_dir.h"
#include "src/afix/afix_test_support.h"
#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"
#include "src/media_tools/tool_paths.h"
#include "tarnik/jobs/chatterbox_test_support.h"

namespace fendra::afix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using afix_testing::make_generated_project;
using afix_testing::probe;
using afix_testing::probe_seconds;
namespace tb = tarnik::bridge;

void select_chatterbox(fs::path const& data_dir) {
    std::ofstream(data_dir / "config.json")
        << R"({"model_backend":"tarnik","models":{"tts":"chatterbox-tts-mlx"}})";
}

TEST(AfixChatterboxEngineMedia, GeneratePreviewSpeaksThroughTheTinyJob) {
    media_test::install_system_tools();
    commands::testing::CommandTestOptions options;
    options.resource_dir = fs::path("/nonexistent-resources");
    auto app = commands::testing::CommandTestApp::start("afix-chatterbox-engine", options);
    ASSERT_TRUE(app) << app.error();
    auto project = make_generated_project((*app)->root() / "project");
    ASSERT_TRUE(project) << project.error();
    fs::path models = (*app)->data_dir() / "models";
    ASSERT_TRUE(tarnik::jobs::testing::write_tiny_chatterbox_model(models / "chatterbox-tts-mlx"));
    ASSERT_TRUE(tarnik::jobs::testing::write_tiny_speech_tokenizer(models / "S3TokenizerV2-mlx"));
    select_chatterbox((*app)->data_dir());
    tb::ScopedRunner<tb::ChatterboxJob> runner(tarnik::jobs::testing::tiny_chatterbox_runner());

    Json args = {{"projectPath", project->dir.string()},
                 {"trackKey", "1:1"},
                 {"impactStartMs", 1000},
                 {"impactEndMs", 3500},
                 {"windowStartMs", 1000},
                 {"windowEndMs", 3500},
                 {"editedText", "We speak new words here."}};
    auto answer = (*app)->invoke("afix_generate_preview", args);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    fs::path preview = answer.value["previewPath"].get<std::string>();
    auto probed = probe(preview);
    ASSERT_TRUE(probed.contains("streams")) << probed.dump();
    EXPECT_EQ(probed["streams"][0]["sample_rate"], "16000");
    EXPECT_EQ(probed["streams"][0]["channels"], 1);
    double ms = double(answer.value["afixDurationMs"].get<uint64_t>());
    EXPECT_GT(ms, 0);
    EXPECT_NEAR(probe_seconds(preview) * 1000, ms, 1.0);
}

TEST(AfixChatterboxEngineMedia, FendraInvokeReachesTheProductionJob) {
    auto app_data = platform::fs::TempDir::create("afix-chatterbox-invoke-data");
    auto root = platform::fs::TempDir::create("afix-chatterbox-invoke-project");
    ASSERT_TRUE(app_data && root);
    auto tools = utils::ffmpeg_tools_dir(app_data->path());
    fs::create_directories(tools);
    for (char const* name : {"ffmpeg", "ffprobe"})
        fs::create_symlink(fs::path("/usr/bin") / name, tools / name);
    fs::path model = app_data->path() / "models" / "chatterbox-tts-mlx";
    fs::create_directories(model);
    fs::create_directories(app_data->path() / "models" / "S3TokenizerV2-mlx");
    std::ofstream(model / "model.safetensors") << "not read: the job stops at its file check";
    select_chatterbox(app_data->path());
    auto project = make_generated_project(root->path() / "p");
    ASSERT_TRUE(project) << project.error();

    Json args = {{"projectPath", project->dir.string()},
                 {"trackKey", "1:1"},
                 {"impactStartMs", 2000},
                 {"impactEndMs", 3500},
                 {"windowStartMs", 2000},
                 {"windowEndMs", 3500},
                 {"editedText", "new words"}};
    std::string script = Json{{"cmd", "afix_generate_preview"}, {"args", args}}.dump() + "\n";
    auto out = platform::process::run({.program = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
                                       .args = {"--app-data", app_data->path().string(), "--timeout", "120"},
                                       .stdin_bytes = script});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    std::optional<Json> answer;
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && (value.contains("ok") || value.contains("error"))) answer = value;
    }
    ASSERT_TRUE(answer) << out->stdout_bytes << out->stderr_bytes;
    ASSERT_TRUE(answer->contains("error")) << answer->dump();
    std::string message = (*answer)["error"].get<std::string>();
    EXPECT_TRUE(message.starts_with("TTS did not produce expected output at " + project->dir.string()))
        << message;
    EXPECT_NE(
        message.find(
            ": chatterbox status missing_model_files (missing model files: tokenizer.json, config.json)"),
        std::string::npos)
        << message;
}

}  // namespace
}  // namespace fendra::afix
