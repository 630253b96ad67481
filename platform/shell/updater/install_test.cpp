#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "platform/shell/updater/install.h"
#include "platform/shell/updater/testing/update_host.h"
#include "platform/shell/updater/updater.h"

namespace platform::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::read_text;
using testing::write_text;

// A loopback https update host, a key pair, and an install path holding a copy of an old program.
class UpdaterHost : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = platform::fs::TempDir::create("updater-host");
        ASSERT_TRUE(d) << d.error();
        dir = std::make_unique<platform::fs::TempDir>(std::move(*d));
        auto k = KeyPair::make(dir->path(), "main");
        ASSERT_TRUE(k) << k.error();
        key = *k;
        auto h = testing::UpdateHost::start(dir->path());
        ASSERT_TRUE(h) << h.error();
        host = std::move(*h);
        fs::create_directories(dir->path() / "app");
        install = dir->path() / "app" / "fendra";
        fs::copy_file("/bin/true", install);
        ::chmod(install.c_str(), 0755);
        original = read_text(install);
        ::setenv("FENDRA_UPDATE_INSTALL_PATH", install.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("FENDRA_UPDATE_INSTALL_PATH"); }

    AppConfig config() const {
        AppConfig c;
        c.version = "0.6.14";
        c.plugins["updater"] = Json{{"endpoints", Json::array({host->base_url() + kStableManifestPath})},
                                    {"pubkey", key.configured()}};
        return c;
    }

    // A tar.gz holding `program` as "fendra", signed by `signer`.
    std::pair<std::string, std::string> package(fs::path const& program, KeyPair const* signer = nullptr,
                                                bool legacy = false) {
        auto root = dir->path() / "pkgroot";
        fs::remove_all(root);
        fs::create_directories(root);
        fs::copy_file(program, root / "fendra");
        auto out = dir->path() / "fendra.tar.gz";
        fs::remove(out);
        EXPECT_TRUE(testing::make_tar_gz(root, {"fendra"}, out));
        auto sig = (signer ? signer : &key)->sign(out, legacy);
        EXPECT_TRUE(sig) << sig.error();
        return {read_text(out), sig ? *sig : ""};
    }

    void serve(std::string const& version, std::string const& body, std::string const& signature,
               std::string url = "", net::TestResponse response = {}) {
        if (url.empty()) url = host->base_url() + "/pkg/fendra.tar.gz";
        Json manifest = {{"version", version},
                         {"notes", "Fixes"},
                         {"pub_date", "2026-12-28T10:00:00Z"},
                         {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
        host->route("/updates/latest.json", {.body = manifest.dump()});
        response.body = body;
        host->route("/pkg/fendra.tar.gz", response);
    }

    Result<std::optional<Update>> check() {
        auto builder = UpdaterBuilder::from_config(config());
        auto updater = TRY(builder.build());
        return updater.check();
    }

    struct Events {
        std::vector<uint64_t> chunks;
        std::optional<uint64_t> content_length;
        int finished = 0;
    };
    Result<void> install_update(Events& events) {
        auto update = TRY(check());
        if (!update) return fail("no update");
        return update->download_and_install(
            [&](uint64_t n, std::optional<uint64_t> length) {
                events.chunks.push_back(n);
                events.content_length = length;
            },
            [&] { ++events.finished; });
    }

    bool staging_left() const {
        for (auto const& e : fs::directory_iterator(install.parent_path()))
            if (e.path().filename().string().starts_with(".fendra-update-")) return true;
        return false;
    }

    std::unique_ptr<platform::fs::TempDir> dir;
    KeyPair key;
    std::unique_ptr<testing::UpdateHost> host;
    fs::path install;
    std::string original;
};

TEST_F(UpdaterHost, CheckReadsTheManifest) {
    auto [body, sig] = package(testing::test_program(true));
    serve("0.6.15", body, sig);
    auto update = check();
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(*update);
    EXPECT_EQ((*update)->version, "0.6.15");
    EXPECT_EQ((*update)->current_version, "0.6.14");
    EXPECT_EQ((*update)->body, "Fixes");
    ASSERT_TRUE((*update)->date);
    EXPECT_EQ((*update)->date->hour, 10);
    EXPECT_EQ((*update)->raw_json["version"], "0.6.15");

    // Not newer: no update, never a downgrade.
    for (char const* version : {"0.6.14", "0.6.13", "0.6.14-beta.1", "0.6.14+build.2"}) {
        serve(version, body, sig);
        auto none = check();
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none) << version;
    }

    // An unreadable date leaves the date out and the update offered.
    host->route("/updates/latest.json",
                {.body = R"({"version":"0.7.0","pub_date":"yesterday","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"s"}}})"});
    auto dateless = check();
    ASSERT_TRUE(dateless && *dateless);
    EXPECT_FALSE((*dateless)->date);
    EXPECT_FALSE((*dateless)->body);

    struct Case {
        std::string body;
        int status;
        std::string error;
    } failures[] = {
        {"nope", 404, "failed with status code 404"},
        {"{not json", 200, "the manifest is not valid JSON"},
        {R"({"version":"seven","platforms":{}})", 200, "'seven' is not a semantic version"},
        {R"({"version":"0.7.0","platforms":{"darwin":{}}})", 200, "the manifest offers nothing for linux-x86_64"},
        {R"({"version":"0.7.0","platforms":{"linux-x86_64":{"url":3,"signature":"s"}}})", 200,
         "the manifest's \"url\" for linux-x86_64 is not a text"},
    };
    for (auto const& c : failures) {
        host->route("/updates/latest.json", {.status = c.status, .body = c.body});
        auto r = check();
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

TEST_F(UpdaterHost, BuilderRefusesWhatItCannotUse) {
    auto builder = UpdaterBuilder::from_config(config());
    auto http = builder.endpoints({"http://127.0.0.1:1/updates/latest.json"});
    ASSERT_FALSE(http);
    EXPECT_EQ(http.error(), "http://127.0.0.1:1/updates/latest.json is not an https URL");
    AppConfig keyless = config();
    keyless.plugins["updater"]["pubkey"] = "";
    auto none = UpdaterBuilder::from_config(keyless).build();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no update signing key is configured");
    AppConfig hostless = config();
    hostless.plugins["updater"]["endpoints"] = Json::array();
    auto no_host = update_host(hostless);
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error(), "no update host is configured");
    EXPECT_EQ(*update_host(config()), host->base_url());
}

TEST_F(UpdaterHost, InstallsAVerifiedPackage) {
    auto [body, sig] = package(testing::test_program(true));
    serve("0.6.15", body, sig);
    // A stale staging folder of a killed install is removed by the next one.
    fs::create_directories(install.parent_path() / ".fendra-update-stale1");
    Events events;
    auto installed = install_update(events);
    ASSERT_TRUE(installed) << installed.error();
    uint64_t total = 0;
    for (auto n : events.chunks) total += n;
    EXPECT_EQ(total, body.size());
    EXPECT_GE(events.chunks.size(), 1u);
    EXPECT_EQ(events.content_length, body.size());
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(read_text(install), read_text(testing::test_program(true)));
    auto out = process::run({.program = install.string(), .args = {"--version"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "fendra 0.6.15\n");
    struct stat st {};
    ::stat(install.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(install.string() + ".previous"));
    EXPECT_FALSE(staging_left());
}

TEST_F(UpdaterHost, LegacySignatureWithoutLengthInstallsThroughASymlink) {
    auto [body, sig] = package(testing::test_program(true), nullptr, true);
    serve("0.6.15", body, sig, "", {.send_length = false});
    auto link = dir->path() / "fendra-link";
    fs::create_symlink(install, link);
    ::setenv("FENDRA_UPDATE_INSTALL_PATH", link.c_str(), 1);
    Events events;
    auto installed = install_update(events);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_FALSE(events.content_length);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(install), read_text(testing::test_program(true)));
}

TEST_F(UpdaterHost, RefusesWhatItCannotTrust) {
    auto other = KeyPair::make(dir->path(), "other");
    ASSERT_TRUE(other);
    auto [body, sig] = package(testing::test_program(true));
    auto [other_body, other_sig] = package(testing::test_program(true), &*other);
    std::string flipped = body;
    flipped[flipped.size() / 2] ^= 0x20;
    std::string edited = sig;
    size_t tc = edited.find("\ntrusted comment: ") + 18;
    edited[tc] = edited[tc] == 'x' ? 'y' : 'x';

    struct Case {
        char const* name;
        std::string body;
        std::string signature;
        std::string url;
        net::TestResponse response;
        bool finished;
        std::string error;
    } cases[] = {
        {"flipped byte", flipped, sig, "", {}, true, "signature verification failed: the signature does not match the file"},
        {"another key", body, other_sig, "", {}, true, "signature verification failed: the signature was made with another key"},
        {"edited comment", body, edited, "", {}, true,
         "signature verification failed: the trusted comment's signature does not match"},
        {"garbled signature", body, "untrusted comment: x\nnot a signature\n", "", {}, true,
         "signature verification failed: the signature is not a minisign signature file"},
        {"empty body", "", sig, "", {}, true, "signature verification failed: the signature does not match the file"},
        {"http package", body, sig, "http://127.0.0.1:9/fendra.tar.gz", {}, false,
         "http://127.0.0.1:9/fendra.tar.gz is not an https URL"},
        {"cut connection", body, sig, "", {.cut_after_bytes = body.size() / 2}, false, ""},
        {"server error", body, sig, "", {.status = 500}, false, "failed with status code 500"},
    };
    for (auto& c : cases) {
        serve("0.6.15", c.body, c.signature, c.url, c.response);
        Events events;
        auto r = install_update(events);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(events.finished, c.finished ? 1 : 0) << c.name;
        EXPECT_EQ(read_text(install), original) << c.name;
        EXPECT_FALSE(staging_left()) << c.name;
        EXPECT_FALSE(fs::exists(install.string() + ".previous")) << c.name;
    }
}

// The manifest is not signed; the signature's trusted comment names what was signed. An offer
// that differs from it, or that would go back or put a pre-release on the stable channel, is
// refused before anything is put in place.
TEST_F(UpdaterHost, InstallsOnlyWhatTheSignatureNames) {
    auto root = dir->path() / "pkgroot";
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy_file(testing::test_program(true), root / "fendra");
    auto tgz = dir->path() / "signed.tar.gz";
    ASSERT_TRUE(testing::make_tar_gz(root, {"fendra"}, tgz));
    struct Case {
        char const* name;
        std::string offered;
        std::string comment;
        std::string running;  // the running version, when it moved on after the check
        std::string error;
    } cases[] = {
        {"another version signed", "0.6.15", "timestamp:1 file:fendra.tar.gz version:0.5.0 channel:stable", "",
         "the signature was made for version 0.5.0, not the offered 0.6.15"},
        {"another channel signed", "0.6.15", "timestamp:1 file:fendra.tar.gz version:0.6.15 channel:beta", "",
         "the signature was made for the beta channel, not stable"},
        {"no version signed", "0.6.15", "timestamp:1 file:fendra.tar.gz", "",
         "the signature does not name the version it was made for"},
        {"older than the running version", "0.6.15", "timestamp:1 file:fendra.tar.gz version:0.6.15 channel:stable",
         "0.7.0", "version 0.6.15 is not newer than the running 0.7.0"},
        {"pre-release on stable", "0.6.15-rc.1",
         "timestamp:1 file:fendra.tar.gz version:0.6.15-rc.1 channel:stable", "",
         "the stable channel offers the pre-release 0.6.15-rc.1"},
    };
    for (auto const& c : cases) {
        auto sig = key.sign(tgz, false, c.comment);
        ASSERT_TRUE(sig) << sig.error();
        serve(c.offered, read_text(tgz), *sig);
        auto update = check();
        Result<void> r;
        if (!update) {
            r = std::unexpected(update.error());
        } else {
            ASSERT_TRUE(*update) << c.name;
            if (!c.running.empty()) (*update)->current_version = c.running;
            r = (*update)->download_and_install([](uint64_t, std::optional<uint64_t>) {}, [] {});
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(read_text(install), original) << c.name;
        EXPECT_FALSE(staging_left()) << c.name;
        EXPECT_FALSE(fs::exists(install.string() + ".previous")) << c.name;
        EXPECT_FALSE(fs::exists(install_marker(install))) << c.name;
    }
}

TEST_F(UpdaterHost, RefusesUnsafeEntriesAndRollsBack) {
    auto root = dir->path() / "evil";
    fs::create_directories(root / "sub");
    fs::copy_file(testing::test_program(true), root / "fendra");
    fs::create_symlink("/etc/passwd", root / "link");
    write_text(root / "sub" / "x", "x");
    struct Case {
        char const* name;
        std::vector<std::string> tar_args;
        std::string error;
    } cases[] = {
        {"symlink", {"-czf", "OUT", "-C", root.string(), "fendra", "link"}, "link, which is not a regular file or folder"},
        {"climbing name", {"-czPf", "OUT", "-C", (root / "sub").string(), "../fendra"}, "unsafe name: ../fendra"},
        {"absolute name", {"-czPf", "OUT", (root / "fendra").string()}, "unsafe name: /"},
        {"no program", {"-czf", "OUT", "-C", root.string(), "sub"}, "the package has no fendra at its root"},
    };
    for (auto const& c : cases) {
        auto out = dir->path() / "evil.tar.gz";
        fs::remove(out);
        auto args = c.tar_args;
        for (auto& a : args)
            if (a == "OUT") a = out.string();
        ASSERT_TRUE(testing::run_ok("tar", args)) << c.name;
        auto sig = key.sign(out);
        ASSERT_TRUE(sig);
        serve("0.6.15", read_text(out), *sig);
        Events events;
        auto r = install_update(events);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(read_text(install), original) << c.name;
        EXPECT_FALSE(fs::exists(root.parent_path() / "passwd")) << c.name;
    }

    // A verified program that fails its --version is replaced by the previous one again.
    auto [body, sig] = package(testing::test_program(false));
    serve("0.6.15", body, sig);
    Events events;
    auto r = install_update(events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the new program's --version failed (exit status 3); the previous version was restored");
    EXPECT_EQ(read_text(install), original);
    EXPECT_FALSE(fs::exists(install.string() + ".previous"));
    EXPECT_FALSE(staging_left());

    // The version must be one word of the answer exactly: a program reporting 0.6.15-rc.1 (or
    // 10.6.15) merely contains the offered 0.6.15 and is rolled back.
    auto [okbody, oksig] = package(testing::test_program(true));
    for (char const* reported : {"0.6.15-rc.1", "10.6.15", "0.6.15.1"}) {
        ::setenv("UPDATER_TEST_REPORT_VERSION", reported, 1);
        serve("0.6.15", okbody, oksig);
        auto mismatched = install_update(events);
        ::unsetenv("UPDATER_TEST_REPORT_VERSION");
        ASSERT_FALSE(mismatched) << reported;
        EXPECT_EQ(mismatched.error(), "the new program does not report version 0.6.15; the previous version was restored")
            << reported;
        EXPECT_EQ(read_text(install), original) << reported;
        EXPECT_FALSE(fs::exists(install.string() + ".previous")) << reported;
        EXPECT_FALSE(fs::exists(install_marker(install))) << reported;
    }

    // A package that is not a program for this machine.
    auto script = dir->path() / "script";
    write_text(script, "#!/bin/sh\necho 0.6.15\n");
    auto [sbody, ssig] = package(script);
    serve("0.6.15", sbody, ssig);
    auto not_elf = install_update(events);
    ASSERT_FALSE(not_elf);
    EXPECT_EQ(not_elf.error(), "the packaged program is not an ELF file");
    EXPECT_EQ(read_text(install), original);
}

// A start-up that finds an install cut off after its swap: the new program itself, started from
// the install path, finishes it; any other program rolls it back. Without "<name>.previous" the
// swap never began and only the marker goes.
TEST(UpdaterStartup, SettlesAnInstallCutOffBeforeItsCheck) {
    // The running test binary stands in for the new program: the install path is a hard link of
    // it, so the folder must be on its file system.
    fs::path self = fs::read_symlink("/proc/self/exe");
    auto dir = platform::fs::TempDir::create("updater-startup", self.parent_path()).value();
    fs::path target = dir.path() / "fendra";
    fs::path previous = dir.path() / "fendra.previous";
    auto cut_off_install = [&](std::string const& version) {
        fs::remove(target);
        ASSERT_EQ(::link(self.c_str(), target.c_str()), 0) << std::strerror(errno);
        write_text(previous, "old program");
        write_text(install_marker(target), Json{{"version", version}}.dump());
    };

    cut_off_install("0.6.15");
    auto finished = finish_unfinished_install(target, "0.6.15");
    ASSERT_TRUE(finished);
    EXPECT_NE(finished->find("finished"), std::string::npos) << *finished;
    EXPECT_EQ(read_text(target), read_text(self));
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(install_marker(target)));

    // Another version running (the old program, or one that is not the marker's) rolls back.
    cut_off_install("0.6.15");
    auto rolled = finish_unfinished_install(target, "0.6.14");
    ASSERT_TRUE(rolled);
    EXPECT_NE(rolled->find("rolled back"), std::string::npos) << *rolled;
    EXPECT_EQ(read_text(target), "old program");
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(install_marker(target)));

    // A marker alone: the swap never began.
    write_text(install_marker(target), Json{{"version", "0.6.15"}}.dump());
    auto discarded = finish_unfinished_install(target, "0.6.14");
    ASSERT_TRUE(discarded);
    EXPECT_EQ(read_text(target), "old program");
    EXPECT_FALSE(fs::exists(install_marker(target)));

    // Nothing to settle.
    EXPECT_FALSE(finish_unfinished_install(target, "0.6.14"));
}

TEST_F(UpdaterHost, OneInstallAtATime) {
    auto [body, sig] = package(testing::test_program(true));
    serve("0.6.15", body, sig);
    auto held = InstallSession::begin(install);
    ASSERT_TRUE(held) << held.error();
    Events events;
    auto r = install_update(events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "an update is already being installed");
    EXPECT_TRUE(events.chunks.empty());

    // Another process holding the folder's lock refuses this one too.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto sessionless = std::move(held);  // the child's copy of the lock is what counts
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    { auto drop = std::move(*held); }
    auto again = install_update(events);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "an update is already being installed");
    auto after = install_update(events);
    EXPECT_TRUE(after) << after.error();
}

TEST_F(UpdaterHost, UnwritableFolderFailsBeforeDownload) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
    ::chmod(install.parent_path().c_str(), 0555);
    auto [body, sig] = package(testing::test_program(true));
    serve("0.6.15", body, sig);
    Events events;
    auto r = install_update(events);
    ::chmod(install.parent_path().c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot write " + install.parent_path().string() + ": ")) << r.error();
}

}  // namespace
}  // namespace platform::shell::updater
