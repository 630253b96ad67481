#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "src/commands/command_test_app.h"
#include "src/models/storage.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The settings and model-state commands as the front end calls them, on a fresh data folder.
class SettingsSurface : public ::testing::Test {
protected:
    void SetUp() override {
        auto app = commands::testing::CommandTestApp::start("settings-surface", {.version = "2.4.1"});
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
    }

    Json ok(std::string const& name, Json args = Json::object()) {
        auto answer = m_app->invoke(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value.dump();
        return answer.value;
    }
    std::string error(std::string const& name, Json args = Json::object()) {
        auto answer = m_app->invoke(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name;
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
    fs::path data() const { return m_app->data_dir(); }
    Json config() const { return Json::parse(platform::fs::read_file(data() / "config.json").value()); }

    std::unique_ptr<commands::testing::CommandTestApp> m_app;
};

TEST_F(SettingsSurface, SettingsCommands) {
    EXPECT_EQ(ok("app_get_settings").dump(),
              R"({"audio_timeline_visualization":"waveform","include_fendra_windows_in_recording":false,)"
              R"("include_camera_bubble_in_recording":false,"update_channel":"stable"})");
    EXPECT_FALSE(fs::exists(data() / "config.json"));
    EXPECT_EQ(
        error("app_save_settings"),
        "invalid args `settings` for command `app_save_settings`: command app_save_settings missing required "
        "key settings");
    EXPECT_FALSE(fs::exists(data() / "config.json"));
    EXPECT_EQ(error("app_save_settings", {{"settings", {{"update_channel", 3}}}}),
              "invalid args `settings` for command `app_save_settings`: invalid type: integer `3`, expected "
              "a string");
    EXPECT_EQ(ok("app_save_settings", {{"settings", Json::object()}})["update_channel"], "stable");
    EXPECT_EQ(ok("app_save_settings", {{"settings", {{"update_channel", "BETA"}}}})["update_channel"],
              "beta");
    EXPECT_EQ(
        ok("app_save_settings", {{"settings", Json::array({"audiogram"})}})["audio_timeline_visualization"],
        "audiogram");
    EXPECT_EQ(config()["update_channel"], "beta");
    EXPECT_TRUE(ok("app_complete_permissions_onboarding").is_null());
    EXPECT_EQ(ok("app_get_onboarding_state").dump(),
              R"({"onboarding_stage":"permissions","onboarded_with_version":null})");
}

TEST_F(SettingsSurface, ModelStateCommands) {
    auto state = ok("list_models_state", {{"appSessionId", "abc"}});
    EXPECT_EQ(state["basics"]["selected"], "basics-macos");
    EXPECT_EQ(config()["models"]["tts"], "chatterbox-tts-mlx");
    EXPECT_EQ(error("delete_model", {{"id", 5}}),
              "invalid args `id` for command `delete_model`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(error("delete_model", {{"id", "x"}, {"appSessionId", 7}}),
              "invalid args `appSessionId` for command `delete_model`: invalid type: integer `7`, expected a "
              "string");
    EXPECT_EQ(error("delete_model", {{"id", "x"}}), "Unknown model group 'x'");
    EXPECT_EQ(error("save_models_selection",
                    {{"selections", {{"transcribe", "a"}, {"tts", "b"}}}, {"appSessionId", 1}}),
              "invalid args `appSessionId` for command `save_models_selection`: invalid type: integer `1`, "
              "expected a "
              "string");

    // Install the tiny groups the way a download leaves them, then select them.
    auto catalogue = load_raw_models().value();
    for (auto const* list : {&catalogue.transcribe, &catalogue.tts, &catalogue.basics})
        for (auto const& g : *list)
            if (g.id == "whisper-tiny-mlx" || g.id == "f5-tts-mlx" || g.id == "basics-macos")
                for (auto const& m : g.models) {
                    auto dir = data() / "models" / m.id;
                    fs::create_directories(dir);
                    for (auto const* tool : {"ffmpeg", "ffprobe"})
                        ASSERT_TRUE(platform::fs::write_file_atomic(dir / tool, "x"));
                    ASSERT_TRUE(write_model_revision_file(dir, m.metadata.revision));
                }
    EXPECT_TRUE(ok("save_models_selection",
                   {{"selections", {{"transcribe", "whisper-tiny-mlx"}, {"tts", "f5-tts-mlx"}}}})
                    .is_null());
    EXPECT_EQ(config()["onboarded_with_version"], "2.4.1");
    auto onboarding = ok("models_onboarding_state");
    EXPECT_EQ(onboarding["needs_onboarding"], false);
    EXPECT_EQ(onboarding["total_size_bytes"], 0);
    EXPECT_EQ(onboarding["selected"]["transcribe"]["id"], "whisper-tiny-mlx");
    EXPECT_TRUE(ok("delete_model", {{"id", "f5-tts-mlx"}}).is_null());
    EXPECT_FALSE(fs::exists(data() / "models" / "vocos-mel-24khz-mlx-comm"));
    EXPECT_EQ(ok("models_onboarding_state")["missing"]["tts"]["id"], "f5-tts-mlx");
    EXPECT_EQ(error("download_model", {{"category", "TTS"}, {"id", "f5-tts-mlx"}}),
              "Unknown category 'TTS', expected 'transcribe', 'tts', or 'basics'");
}

}  // namespace
}  // namespace fendra::models
