// A model download from a hub that answers as the public one does, through the real
// fendra-invoke binary, out of process: the listing request, the redirect of a large-storage file,
// the checks and the installation all as a user's download would run them.
#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/hub/testing/fake_hub.h"
#include "platform/process/process.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;

TEST(DownloadModelInvoke, InstallsABuiltInGroupFromTheHub) {
    auto dir = platform::fs::TempDir::create("invoke-hub-download").value();
    ASSERT_TRUE(platform::fs::write_file_atomic(dir.path() / "hf.json", R"({"access_token":"hf_test"})"));
    auto hub = platform::hub::testing::FakeHub::start("hf_test").value();
    std::string weights(200000, '\x5a');
    hub->add_file("fendra-models/whisper-tiny-mlx", "config.json", R"({"n_mels":80})");
    hub->add_file("fendra-models/whisper-tiny-mlx", "weights.safetensors", weights);
    hub->add_file("fendra-models/whisper-tiny-mlx", "README.md", "not fetched");

    auto out = platform::process::run(
        {.program = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
         .args = {"--app-data", dir.path().string(), "--timeout", "120", "download_model",
                  R"({"category":"transcribe","id":"whisper-tiny-mlx","appSessionId":"s"})"},
         .env = {{"FENDRA_HUB_ENDPOINT", hub->base_url()}}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    EXPECT_NE(out->stdout_bytes.find(R"({"ok":null})"), std::string::npos) << out->stdout_bytes << out->stderr_bytes;
    auto model = dir.path() / "models" / "whisper-tiny-mlx";
    EXPECT_EQ(platform::fs::read_file(model / "config.json").value_or(""), R"({"n_mels":80})");
    EXPECT_EQ(platform::fs::read_file(model / "weights.safetensors").value_or(""), weights);
    EXPECT_EQ(platform::fs::read_file(model / "revision.fen.txt").value_or(""), "1\n");
    EXPECT_FALSE(fs::exists(model / "README.md"));
    bool asked_metadata = false;
    for (auto const& r : hub->requests())
        asked_metadata |= r.path == "/api/models/fendra-models/whisper-tiny-mlx/revision/main?blobs=true";
    EXPECT_TRUE(asked_metadata);
}

}  // namespace
}  // namespace fendra::models
