#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/shell/updater/testing/update_host.h"
#include "platform/shell/updater/updater.h"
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

// An update host offering a signed package of the test program (0.6.15) over an old program, and
// the fendra-invoke commands that install it and that start the application.
struct KillFixture {
    platform::fs::TempDir dir = platform::fs::TempDir::create("update-kill").value();
    ut::KeyPair key = ut::KeyPair::make(dir.path(), "main").value();
    std::unique_ptr<ut::UpdateHost> host = std::move(ut::UpdateHost::start(dir.path()).value());
    fs::path install = dir.path() / "app" / "fendra";
    fs::path previous = dir.path() / "app" / "fendra.previous";
    std::string old_program = ut::read_text("/bin/true");
    std::string new_program = ut::read_text(ut::test_program(true));
    std::vector<std::pair<std::string, std::string>> env;

    explicit KillFixture(size_t filler_bytes = 16 << 20) {
        auto root = dir.path() / "pkg";
        fs::create_directories(root);
        fs::copy_file(ut::test_program(true), root / "fendra");
        // Filler makes the download and the unpacking last long enough to be cut at many points.
        std::string filler(filler_bytes, '\0');
        uint32_t x = 1;
        for (auto& c : filler) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        ut::write_text(root / "filler", filler);
        auto tgz = dir.path() / "fendra.tar.gz";
        EXPECT_TRUE(ut::make_tar_gz(root, {"filler", "fendra"}, tgz));
        std::string signature = key.sign(tgz).value();
        Json manifest = {{"version", "0.6.15"},
                         {"platforms", {{"linux-x86_64", {{"url", host->base_url() + "/pkg.tar.gz"}, {"signature", signature}}}}}};
        host->route("/updates/latest.json", {.body = manifest.dump()});
        host->route("/pkg.tar.gz", {.body = ut::read_text(tgz)});
        fs::create_directories(install.parent_path());
        fs::create_directories(dir.path() / "data");
        env = {{"FENDRA_UPDATE_HOST", host->base_url()},
               {"FENDRA_UPDATE_PUBKEY", key.configured()},
               {"FENDRA_UPDATE_INSTALL_PATH", install.string()}};
        put_old_program();
    }

    // The install folder as before any install: the old program alone.
    void fresh_folder() {
        fs::remove_all(install.parent_path());
        fs::create_directories(install.parent_path());
        put_old_program();
    }

    void put_old_program() {
        fs::remove(install);
        ut::write_text(install, old_program);
        ::chmod(install.c_str(), 0755);
    }

    platform::process::Command command(char const* name) const {
        return {.program = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
                .args = {"--app-data", (dir.path() / "data").string(), "--timeout", "60", name, R"({"channel":"stable"})"},
                .env = env};
    }
    platform::process::Command install_command() const { return command("updater_download_and_install_channel"); }

    bool marker_left() const { return fs::exists(platform::shell::updater::install_marker(install)); }

    // Right after a kill: the install path holds a whole program, and "<name>.previous", when
    // there, is the old program: never a copy of one that has not passed its check.
    void expect_whole(std::string const& when) const {
        std::string now = ut::read_text(install);
        EXPECT_TRUE(now == old_program || now == new_program) << when << ": " << install << " is not a whole program";
        if (fs::exists(previous)) {
            EXPECT_TRUE(ut::read_text(previous) == old_program) << when << ": " << previous << " is not the old program";
        }
    }

    // A start of the application settles what the kill left: the old program, or the new one when
    // its install had passed its check; the marker is gone.
    void start_application(std::string const& when) const {
        auto started = platform::process::run(command("updater_check_channel"));
        ASSERT_TRUE(started) << when;
        EXPECT_NE(started->stdout_bytes.find(R"("version":"0.6.15")"), std::string::npos) << when << started->stdout_bytes;
        EXPECT_FALSE(marker_left()) << when;
        expect_whole(when);
    }

    // The next install runs in full (the running version stays 0.6.14) and cleans up after the
    // killed one.
    void install_again(std::string const& when) const {
        auto next = platform::process::run(install_command());
        ASSERT_TRUE(next);
        EXPECT_NE(next->stdout_bytes.find(R"({"ok":null})"), std::string::npos) << when << next->stdout_bytes;
        EXPECT_EQ(ut::read_text(install), new_program) << when;
        EXPECT_FALSE(staging_left(install.parent_path())) << when;
        EXPECT_FALSE(fs::exists(previous)) << when;
        EXPECT_FALSE(marker_left()) << when;
    }
};

// An installer killed with SIGKILL at any moment leaves the old or the new program whole, the
// next start of the application settles the install, and the next install cleans up after it.
TEST(UpdateChannelKill, KilledInstallerLeavesAWholeProgram) {
    KillFixture f;
    int saw_old = 0;
    for (int delay_ms : {0, 20, 50, 80, 120, 160, 200, 250, 300, 400, 500, 700}) {
        std::string when = "after " + std::to_string(delay_ms) + " ms";
        f.put_old_program();
        auto child = platform::process::spawn(f.install_command());
        ASSERT_TRUE(child) << child.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child->pid(), SIGKILL);
        (void)child->wait();
        f.expect_whole(when);
        saw_old += ut::read_text(f.install) == f.old_program;
        f.start_application(when);
        f.install_again(when);
    }
    EXPECT_GT(saw_old, 0);
}

// The library that cuts an install right after a chosen step (testing/step_kill.c).
std::string step_kill_library() { return std::string(FENDRA_BUILD_DIR) + "/test_programs/libupdater_test_step_kill.so"; }

// An install cut right after each of its steps in turn: every call that changes the install
// folder (the staging folder and the package in it, the marker, keeping the previous program by a
// link or, on a file system without hard links, by a copy, the swap, each flush, the clean-up).
// Right after the kill the install path holds the old or the new program whole and
// "<name>.previous" is never anything but the old one; then the next start of the application,
// or for every other step the next install straight away, settles what the kill left.
TEST(UpdateChannelKill, CutAfterEveryStepOfAnInstall) {
    {
        // The library is the test's alone: without it the installer pays its variables no heed.
        KillFixture f(0);
        auto command = f.install_command();
        command.env.insert(command.env.end(), {{"UPDATER_TEST_KILL_DIR", f.install.parent_path().string()},
                                               {"UPDATER_TEST_KILL_AFTER", "1"},
                                               {"UPDATER_TEST_NO_LINKS", "1"}});
        auto out = platform::process::run(command);
        ASSERT_TRUE(out) << out.error();
        EXPECT_FALSE(out->signal) << "the installer holds the test's library";
        EXPECT_NE(out->stdout_bytes.find(R"({"ok":null})"), std::string::npos) << out->stdout_bytes;
        EXPECT_EQ(ut::read_text(f.install), f.new_program);
    }
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "with hard links" : "without hard links");
        KillFixture f(0);
        bool saw_kept_before_swap = false, saw_swapped_unchecked = false;
        for (int step = 1;; ++step) {
            ASSERT_LT(step, 400) << "the install never ran to its end";
            std::string when = "after step " + std::to_string(step);
            f.fresh_folder();
            auto command = f.install_command();
            char const* asan = std::getenv("ASAN_OPTIONS");
            command.env.insert(command.env.end(),
                               {{"LD_PRELOAD", step_kill_library()},
                                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                {"UPDATER_TEST_KILL_DIR", f.install.parent_path().string()},
                                {"UPDATER_TEST_KILL_AFTER", std::to_string(step)}});
            if (!links) command.env.emplace_back("UPDATER_TEST_NO_LINKS", "1");
            auto out = platform::process::run(command);
            ASSERT_TRUE(out) << out.error();
            if (!out->signal) {
                // Fewer steps than this: the install ran to its end.
                EXPECT_NE(out->stdout_bytes.find(R"({"ok":null})"), std::string::npos) << when << out->stdout_bytes;
                EXPECT_EQ(ut::read_text(f.install), f.new_program);
                EXPECT_FALSE(fs::exists(f.previous));
                EXPECT_FALSE(f.marker_left());
                EXPECT_GT(step, 10) << "the library counted too few steps to mean anything";
                std::printf("%s: %d steps\n", links ? "with hard links" : "without hard links", step - 1);
                break;
            }
            ASSERT_EQ(*out->signal, SIGKILL) << when << out->stderr_bytes;
            f.expect_whole(when);
            if (f.marker_left() && fs::exists(f.previous)) {
                bool swapped = ut::read_text(f.install) == f.new_program;
                saw_kept_before_swap |= !swapped;
                saw_swapped_unchecked |= swapped;
            }
            if (step % 2) {
                f.start_application(when);
            } else {
                f.install_again(when);
            }
        }
        EXPECT_TRUE(saw_kept_before_swap);
        EXPECT_TRUE(saw_swapped_unchecked);
    }
}

// Killed while the new program answers its --version check: the unchecked program sits at the
// install path with the old one kept as "<name>.previous" and the marker; the next start puts
// the old program back.
TEST(UpdateChannelKill, KilledDuringTheNewProgramsCheckRollsBack) {
    KillFixture f;
    auto hold = f.dir.path() / "version-check.pid";
    f.env.emplace_back("UPDATER_TEST_HOLD_VERSION", hold.string());
    auto child = platform::process::spawn(f.install_command());
    ASSERT_TRUE(child) << child.error();
    // The installer's progress events must be read, or it blocks on its full output pipe.
    std::atomic<bool> kill_installer{false};
    std::thread reader([&] { (void)child->wait(&kill_installer); });
    std::string pid;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline && !pid.ends_with("\n");
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        pid = fs::exists(hold) ? ut::read_text(hold) : "";
    // Cancelling the wait kills the installer's process group with SIGKILL.
    kill_installer = true;
    reader.join();
    ASSERT_TRUE(pid.ends_with("\n")) << "the installer never ran the new program's --version";
    ::kill(std::stoi(pid), SIGKILL);

    EXPECT_EQ(ut::read_text(f.install), f.new_program);
    ASSERT_TRUE(fs::exists(f.previous));
    EXPECT_EQ(ut::read_text(f.previous), f.old_program);
    EXPECT_TRUE(f.marker_left());

    f.start_application("after the kill during --version");
    EXPECT_EQ(ut::read_text(f.install), f.old_program);
    EXPECT_FALSE(fs::exists(f.previous));
    f.install_again("after the kill during --version");
}

}  // namespace
}  // namespace fendra::update_channels
