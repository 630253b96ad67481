#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"
#include "src/commands/dispatcher.h"
#include "src/models/storage.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::shell::App;

// The settings and model-state commands as the front end calls them, on a fresh data folder.
class SettingsSurface : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::Context context;
        context.config.product_name = "Fendra";
        context.config.version = "2.4.1";
        context.config.identifier = "dev.test.settings";
        context.args = {"fendra"};
        context.paths.app_data_dir = m_dir.path() / "data";
        context.paths.app_config_dir = m_dir.path() / "config";
        context.paths.app_log_dir = m_dir.path() / "logs";
        context.paths.applications_dir = m_dir.path() / "applications";
        platform::shell::Builder builder;
        builder.invoke_handler(commands::dispatch);
        m_app = builder.build(std::move(context), platform::shell::make_headless_backend()).value();
        m_driver.emplace(*m_app);
        m_driver->start();
    }
    void TearDown() override { m_driver->stop(0); }

    Json ok(std::string const& name, Json args = Json::object()) {
        auto answer = m_driver->invoke(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value.dump();
        return answer.value;
    }
    std::string error(std::string const& name, Json args = Json::object()) {
        auto answer = m_driver->invoke(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name;
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
    fs::path data() const { return m_dir.path() / "data"; }
    Json config() const { return Json::parse(platform::fs::read_file(data() / "config.json").value()); }

    platform::fs::TempDir m_dir = platform::fs::TempDir::create("settings-surface").value();
    std::unique_ptr<App> m_app;
    std::optional<platform::shell::HeadlessDriver> m_driver;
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
