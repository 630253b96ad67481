#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/shell/updater/testing/update_host.h"
#include "src/update_channels/update_channels.h"

namespace fendra::update_channels {
namespace {

namespace fs = std::filesystem;
namespace ut = platform::shell::updater::testing;

bool staging_left(fs::path const& folder) {
    for (auto const& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".fendra-update-")) return true;
    return false;
}

// An installer killed with SIGKILL at any moment leaves the old or the new program whole, and the
// next install cleans up after it.
TEST(UpdateChannelKill, KilledInstallerLeavesAWholeProgram) {
    auto dir = platform::fs::TempDir::create("update-kill").value();
    auto key = ut::KeyPair::make(dir.path(), "main").value();
    auto host = std::move(ut::UpdateHost::start(dir.path()).value());
    auto root = dir.path() / "pkg";
    fs::create_directories(root);
    fs::copy_file(ut::test_program(true), root / "fendra");
    // Filler makes the download and the unpacking last long enough to be cut at many points.
    {
        std::string filler(16 << 20, '\0');
        uint32_t x = 1;
        for (auto& c : filler) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        ut::write_text(root / "filler", filler);
    }
    auto tgz = dir.path() / "fendra.tar.gz";
    ASSERT_TRUE(ut::make_tar_gz(root, {"filler", "fendra"}, tgz));
    std::string signature = key.sign(tgz).value();
    Json manifest = {{"version", "0.6.15"},
                     {"platforms", {{"linux-x86_64", {{"url", host->base_url() + "/pkg.tar.gz"}, {"signature", signature}}}}}};
    host->route("/updates/latest.json", {.body = manifest.dump()});
    host->route("/pkg.tar.gz", {.body = ut::read_text(tgz)});

    fs::create_directories(dir.path() / "app");
    auto install = dir.path() / "app" / "fendra";
    std::string old_program = ut::read_text("/bin/true");
    std::string new_program = ut::read_text(ut::test_program(true));
    std::vector<std::pair<std::string, std::string>> env = {{"FENDRA_UPDATE_HOST", host->base_url()},
                                                            {"FENDRA_UPDATE_PUBKEY", key.configured()},
                                                            {"FENDRA_UPDATE_INSTALL_PATH", install.string()}};
    std::string invoke = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke";
    auto app_data = dir.path() / "data";
    fs::create_directories(app_data);
    platform::process::Command command{.program = invoke,
                                       .args = {"--app-data", app_data.string(), "--timeout", "60",
                                                "updater_download_and_install_channel", R"({"channel":"stable"})"},
                                       .env = env};
    int saw_old = 0, saw_new = 0;
    for (int delay_ms : {0, 20, 50, 80, 120, 160, 200, 250, 300, 400, 500, 700}) {
        fs::remove(install);
        ut::write_text(install, old_program);
        ::chmod(install.c_str(), 0755);
        auto child = platform::process::spawn(command);
        ASSERT_TRUE(child) << child.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child->pid(), SIGKILL);
        (void)child->wait();
        std::string now = ut::read_text(install);
        EXPECT_TRUE(now == old_program || now == new_program) << "after " << delay_ms << " ms";
        saw_old += now == old_program;
        saw_new += now == new_program;
        // A killed install may also leave "<name>.previous"; the next one replaces it.
        auto next = platform::process::run(command);
        ASSERT_TRUE(next);
        // The running version stays 0.6.14, so the next install runs in full either way.
        EXPECT_NE(next->stdout_bytes.find(R"({"ok":null})"), std::string::npos) << next->stdout_bytes;
        EXPECT_EQ(ut::read_text(install), new_program) << "after " << delay_ms << " ms";
        EXPECT_FALSE(staging_left(install.parent_path())) << "after " << delay_ms << " ms";
        EXPECT_FALSE(fs::exists(install.string() + ".previous")) << "after " << delay_ms << " ms";
    }
    EXPECT_GT(saw_old, 0);
    (void)saw_new;
}

}  // namespace
}  // namespace fendra::update_channels
