#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "src/models/config.h"
#include "src/models/settings_commands.h"
#include "src/models/storage.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct ModelsDir {
    platform::fs::TempDir dir = platform::fs::TempDir::create("models-state").value();
    AppDataDirFn app = [this] { return Result<fs::path>(dir.path()); };

    // Installs every member of a catalogue group as the downloads would.
    void install_group(std::string_view id) {
        auto catalogue = load_raw_models().value();
        for (auto const* list : {&catalogue.transcribe, &catalogue.tts, &catalogue.basics})
            for (auto const& g : *list)
                if (g.id == id)
                    for (auto const& m : g.models) install_member(m);
    }
    void install_member(ModelInGroup const& m) {
        auto path = dir.path() / "models" / m.id;
        if (m.id == "ffmpeg-binaries") {
            fs::create_directories(path);
            ASSERT_TRUE(platform::fs::write_file_atomic(path / "ffmpeg", "x"));
            ASSERT_TRUE(platform::fs::write_file_atomic(path / "ffprobe", "x"));
        }
        ASSERT_TRUE(write_model_revision_file(path, m.metadata.revision));
    }
    Json config() const { return Json::parse(platform::fs::read_file(dir.path() / "config.json").value()); }
    bool has_config() const { return fs::exists(dir.path() / "config.json"); }
};

TEST(ListModelsState, FirstListingRecordsDefaults) {
    ModelsDir m;
    auto reply = list_models_state(m.app);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["backend"], "tarnik");
    EXPECT_EQ((*reply)["signed_in"], false);
    EXPECT_EQ((*reply)["transcribe"]["selected"], "parakeet-tdt-0.6b-v3-mlx");
    EXPECT_EQ((*reply)["tts"]["selected"], "chatterbox-tts-mlx");
    EXPECT_EQ((*reply)["basics"]["selected"], "basics-macos");
    EXPECT_EQ((*reply)["transcribe"]["models"].size(), 9u);  // the tarnik groups only
    auto config = m.config();
    EXPECT_EQ(config["model_backend"], "tarnik");
    EXPECT_EQ(config["models"],
              Json::parse(R"({"transcribe":"parakeet-tdt-0.6b-v3-mlx","tts":"chatterbox-tts-mlx",)"
                          R"("basics":"basics-macos"})"));
}

TEST(ListModelsState, SelectionOfOtherBackendIsShownAsFallbackAndKept) {
    ModelsDir m;
    ASSERT_TRUE(platform::fs::write_file_atomic(
        m.dir.path() / "config.json",
        R"({"models":{"transcribe":"whisper-small","basics":"basics-macos"}})"));
    ASSERT_TRUE(platform::fs::write_file_atomic(m.dir.path() / "hf.json", R"({"access_token":"hf_x"})"));
    auto reply = list_models_state(m.app).value();
    EXPECT_EQ(reply["transcribe"]["selected"], "parakeet-tdt-0.6b-v3-mlx");
    EXPECT_EQ(reply["signed_in"], true);
    EXPECT_EQ(m.config()["models"]["transcribe"], "whisper-small");
}

TEST(SaveModelsSelection, ChecksDownloadsAndCompletesOnboarding) {
    ModelsDir m;
    SaveSelectionsPayload p{
        .transcribe = "whisper-small", .tts = "chatterbox-tts-mlx", .basics = std::nullopt};
    EXPECT_EQ(
        save_models_selection(m.app, p, "1.2.3").error(),
        "Cannot save settings: model group 'whisper-small' for 'transcribe' is not fully downloaded yet.");
    m.install_group("whisper-small");  // another backend's group: the check ignores the backend
    auto catalogue = load_raw_models().value();
    m.install_member(catalogue.tts[0].models[0]);  // chatterbox without its tokenizer
    EXPECT_EQ(
        save_models_selection(m.app, p, "1.2.3").error(),
        "Cannot save settings: model group 'chatterbox-tts-mlx' for 'tts' is not fully downloaded yet.");
    EXPECT_FALSE(m.has_config());
    m.install_group("chatterbox-tts-mlx");
    EXPECT_EQ(save_models_selection(m.app, p, "1.2.3").error(),
              "Cannot save settings: model group 'basics-macos' for 'basics' is not fully downloaded yet.");
    m.install_group("basics-macos");
    ASSERT_TRUE(save_models_selection(m.app, p, "1.2.3"));
    auto config = m.config();
    EXPECT_EQ(config["models"]["basics"], "basics-macos");
    EXPECT_EQ(config["onboarding_stage"], "complete");
    EXPECT_EQ(config["onboarded_with_version"], "1.2.3");

    p.tts = "no-such";
    EXPECT_EQ(save_models_selection(m.app, p, "1").error(), "Unknown model group 'no-such' for 'tts'");
    EXPECT_EQ(read_save_selections_payload(Json::parse(R"({"tts":"a"})")).error(),
              "missing field `transcribe`");
    EXPECT_EQ(
        read_save_selections_payload(Json::parse(R"({"transcribe":"a","tts":"b","llm":"c"})")).value().basics,
        "c");
}

TEST(DeleteModel, RemovesMemberDirectoriesOnly) {
    ModelsDir m;
    m.install_group("basics-macos");
    m.install_group("whisper-tiny");
    ASSERT_TRUE(delete_model(m.app, "basics-macos"));
    EXPECT_FALSE(fs::exists(m.dir.path() / "models" / "ffmpeg-binaries"));
    EXPECT_FALSE(fs::exists(m.dir.path() / "models" / "silero-vad-coreml"));
    EXPECT_TRUE(fs::exists(m.dir.path() / "models" / "whisper-tiny"));
    EXPECT_EQ(delete_model(m.app, "nope").error(), "Unknown model group 'nope'");
}

TEST(ModelsOnboardingState, MissingGroupsAndSizes) {
    ModelsDir m;
    auto reply = models_onboarding_state(m.app).value();
    EXPECT_EQ(reply["needs_onboarding"], true);
    EXPECT_EQ(reply["selected"]["tts"]["id"], "chatterbox-tts-mlx");
    EXPECT_EQ(reply["missing"]["tts"]["downloaded"], false);
    // parakeet 2510 + chatterbox 3098 + basics-macos (3 + 379 + 49.19 + 200 + 576) megabytes.
    EXPECT_EQ(reply["total_size_bytes"], 2510000000ull + 3098000000ull + 1207190000ull);
    EXPECT_FALSE(m.has_config());

    for (auto const* g : {"parakeet-tdt-0.6b-v3-mlx", "chatterbox-tts-mlx", "basics-macos"})
        m.install_group(g);
    reply = models_onboarding_state(m.app).value();
    EXPECT_EQ(reply.dump().find("\"missing\":{\"transcribe\":null,\"tts\":null,\"basics\":null}") !=
                  std::string::npos,
              true)
        << reply.dump();
    EXPECT_EQ(reply["total_size_bytes"], 0u);
    EXPECT_EQ(reply["needs_onboarding"], false);
    EXPECT_EQ(reply["selected"]["basics"]["downloaded"], true);
}

}  // namespace
}  // namespace fendra::models
