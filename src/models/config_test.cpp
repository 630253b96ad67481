#include "src/models/config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "src/models/hf_auth.h"
#include "src/models/settings_commands.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Fixture {
    platform::fs::TempDir dir = platform::fs::TempDir::create("config").value();
    AppDataDirFn app = [this] { return Result<fs::path>(dir.path()); };
    fs::path file() const { return dir.path() / "config.json"; }
    void write(std::string const& text) const { ASSERT_TRUE(platform::fs::write_file_atomic(file(), text)); }
    std::string read() const { return platform::fs::read_file(file()).value(); }
    Json read_json() const { return Json::parse(read()); }
};

struct ReadCase {
    char const* name;
    char const* text;
    char const* stage;
    char const* channel;
    char const* visualization;
    std::optional<std::string> basics;
};

class LoadConfig : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LoadConfig, Normalises) {
    auto const& c = GetParam();
    Fixture f;
    f.write(c.text);
    auto config = load_config(f.dir.path());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->onboarding_stage, c.stage);
    EXPECT_EQ(config->update_channel, c.channel);
    EXPECT_EQ(config->audio_timeline_visualization, c.visualization);
    EXPECT_EQ(config->models.basics, c.basics);
}

INSTANTIATE_TEST_SUITE_P(
    All, LoadConfig,
    ::testing::Values(
        ReadCase{"legacy_onboard", R"({"onboard":true})", "complete", "stable", "waveform", std::nullopt},
        ReadCase{"present_stage_wins", R"({"onboarding_stage":false,"onboard":true})", "none", "stable",
                 "waveform", std::nullopt},
        ReadCase{"numeric_stage", R"({"onboarding_stage":3})", "none", "stable", "waveform", std::nullopt},
        ReadCase{"cased_stage", R"({"onboarding_stage":"  PermisSions\t"})", "permissions", "stable",
                 "waveform", std::nullopt},
        ReadCase{"beta_in_capitals", R"({"update_channel":" BETA "})", "none", "beta", "waveform",
                 std::nullopt},
        ReadCase{"unknown_visualization", R"({"audio_timeline_visualization":"bars"})", "none", "stable",
                 "waveform", std::nullopt},
        ReadCase{"audiogram", R"({"audio_timeline_visualization":"Audiogram"})", "none", "stable",
                 "audiogram", std::nullopt},
        ReadCase{"llm_is_basics", R"({"models":{"llm":"basics-macos"}})", "none", "stable", "waveform",
                 "basics-macos"}),
    [](auto const& row) { return std::string(row.param.name); });

struct BadCase {
    char const* name;
    char const* text;
    char const* detail;  // after "Failed to parse config.json: "; empty: any
};

class LoadConfigErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(LoadConfigErrors, ParseMessage) {
    auto const& c = GetParam();
    Fixture f;
    f.write(c.text);
    auto r = load_config(f.dir.path());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().starts_with("Failed to parse config.json: ")) << r.error();
    if (*c.detail) {
        EXPECT_EQ(r.error(), std::string("Failed to parse config.json: ") + c.detail);
    }
    EXPECT_EQ(f.read(), c.text);  // a failed read never rewrites the file
}

INSTANTIATE_TEST_SUITE_P(
    All, LoadConfigErrors,
    ::testing::Values(BadCase{"empty", "", ""}, BadCase{"truncated", R"({"update_channel":"be)", ""},
                      BadCase{"not_object", "[]", "invalid type: sequence, expected struct UserConfig"},
                      BadCase{"llm_and_basics", R"({"models":{"llm":"a","basics":"b"}})",
                              "duplicate field `basics`"},
                      BadCase{"known_key_twice", R"({"update_channel":"beta","update_channel":"x"})",
                              "duplicate field `update_channel`"},
                      BadCase{"models_not_object", R"({"models":"x"})",
                              "invalid type: string \"x\", expected struct ModelsSelection"},
                      BadCase{"string_key_number", R"({"update_channel":5})",
                              "invalid type: integer `5`, expected a string"},
                      BadCase{"bool_key_string", R"({"onboard":"yes"})",
                              "invalid type: string \"yes\", expected a boolean"},
                      BadCase{"trailing_text", R"({} x)", ""}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(SaveConfig, MigratesLegacyFileAndKeepsUnknownKeys) {
    Fixture f;
    f.write(R"({"onboard":true,"zeta":{"a":[1,2.5,null]},"models":{"llm":"basics-macos","other":"x"},)"
            R"("onboarded_with_version":"   "})");
    auto config = load_config(f.dir.path()).value();
    ASSERT_TRUE(save_config(f.dir.path(), config));
    EXPECT_EQ(f.read(), R"({
  "model_backend": "tarnik",
  "models": {
    "transcribe": null,
    "tts": null,
    "basics": "basics-macos"
  },
  "onboarding_stage": "complete",
  "onboarded_with_version": null,
  "audio_timeline_visualization": "waveform",
  "include_fendra_windows_in_recording": false,
  "include_camera_bubble_in_recording": false,
  "update_channel": "stable",
  "zeta": {
    "a": [
      1,
      2.5,
      null
    ]
  }
})");
    // Saving what was read is stable.
    std::string const first = f.read();
    auto again = load_config(f.dir.path()).value();
    ASSERT_TRUE(save_config(f.dir.path(), again));
    EXPECT_EQ(f.read(), first);
}

TEST(SaveConfig, ConcurrentSavesLeaveOneWholeFile) {
    Fixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                UserConfig c;
                c.extra.emplace_back("writer", t);
                c.extra.emplace_back("payload", std::string(2000 + t * 100, 'x'));
                ASSERT_TRUE(save_config(f.dir.path(), c));
                ASSERT_TRUE(load_config(f.dir.path())) << "a reader saw a partial file";
            }
        });
    for (auto& th : threads) th.join();
    auto last = load_config(f.dir.path()).value();
    ASSERT_EQ(last.extra.size(), 2u);
    int writer = last.extra[0].second.get<int>();
    EXPECT_EQ(last.extra[1].second.get<std::string>().size(), size_t(2000 + writer * 100));
}

TEST(SaveConfig, KilledWriterLeavesReadableFile) {
    Fixture f;
    UserConfig base;
    ASSERT_TRUE(save_config(f.dir.path(), base));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0;; ++i) {
            UserConfig c;
            c.extra.emplace_back("blob", std::string(200'000 + (i % 7) * 1000, 'y'));
            (void)save_config(f.dir.path(), c);
        }
    }
    usleep(150'000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto config = load_config(f.dir.path());
    ASSERT_TRUE(config) << config.error();
}

TEST(SaveConfig, WriteFailures) {
    Fixture f;
    auto blocker = f.dir.path() / "file";
    ASSERT_TRUE(platform::fs::write_file_atomic(blocker, "x"));
    auto r = save_config(blocker / "sub", UserConfig{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to create config directory: ")) << r.error();
    fs::create_directories(f.file());  // config.json is a directory: the rename fails
    r = save_config(f.dir.path(), UserConfig{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to write config.json: ")) << r.error();
}

TEST(SettingsCommands, DefaultsWithoutFileCreateNothing) {
    Fixture f;
    EXPECT_EQ(app_get_settings(f.app).value().dump(),
              R"({"audio_timeline_visualization":"waveform","include_fendra_windows_in_recording":false,)"
              R"("include_camera_bubble_in_recording":false,"update_channel":"stable"})");
    EXPECT_EQ(app_get_onboarding_state(f.app).value().dump(),
              R"({"onboarding_stage":"none","onboarded_with_version":null})");
    EXPECT_FALSE(fs::exists(f.file()));
    auto failing = [] { return Result<fs::path>(std::unexpected(std::string("gone"))); };
    EXPECT_EQ(app_get_settings(failing).error(), "Failed to get app data directory: gone");
}

TEST(SettingsCommands, SaveMergesGivenFields) {
    Fixture f;
    f.write(R"({"update_channel":"beta","keep":1})");
    auto reply = app_save_settings(
        f.app, read_save_app_settings_payload(
                   Json::parse(R"({"include_camera_bubble_in_recording":true,"update_channel":null})"))
                   .value());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["update_channel"], "beta");
    EXPECT_EQ((*reply)["include_camera_bubble_in_recording"], true);
    EXPECT_EQ(f.read_json()["keep"], 1);
    EXPECT_EQ(f.read_json()["model_backend"], "tarnik");

    reply = app_save_settings(
        f.app, read_save_app_settings_payload(Json::parse(R"({"update_channel":"nightly"})")).value());
    EXPECT_EQ((*reply)["update_channel"], "stable");
    EXPECT_EQ(read_save_app_settings_payload(Json::parse(R"({"update_channel":1})")).error(),
              "invalid type: integer `1`, expected a string");
}

TEST(SettingsCommands, PermissionsOnboardingMovesForwardOnly) {
    Fixture f;
    EXPECT_TRUE(app_complete_permissions_onboarding(f.app).value().is_null());
    EXPECT_EQ(f.read_json()["onboarding_stage"], "permissions");
    f.write(R"({"onboarding_stage":"complete"})");
    EXPECT_TRUE(app_complete_permissions_onboarding(f.app).value().is_null());
    EXPECT_EQ(f.read(), R"({"onboarding_stage":"complete"})");
}

TEST(HfAuth, ReadsOnlyWellFormedFiles) {
    Fixture f;
    auto write = [&](std::string const& text) {
        ASSERT_TRUE(platform::fs::write_file_atomic(f.dir.path() / "hf.json", text));
    };
    EXPECT_FALSE(load_hf_auth(f.dir.path()));
    write(R"({"access_token":"   ","expires_at":[1],"x":2})");
    auto spaces = load_hf_auth(f.dir.path());
    ASSERT_TRUE(spaces);
    EXPECT_FALSE(usable_hf_token(spaces));
    write(R"({"access_token":" hf_abc ","username":null})");
    EXPECT_EQ(usable_hf_token(load_hf_auth(f.dir.path())), " hf_abc ");
    for (auto const* bad :
         {"[]", R"({"username":5})", R"({"access_token":"a","access_token":"b"})", R"({} x)"}) {
        write(bad);
        EXPECT_FALSE(load_hf_auth(f.dir.path())) << bad;
    }
    write("{\"access_token\":\"hf_abc\\r\\nX-Injected: 1\"}");
    EXPECT_TRUE(load_hf_auth(f.dir.path()));
    EXPECT_FALSE(usable_hf_token(load_hf_auth(f.dir.path())));
}

}  // namespace
}  // namespace fendra::models
