#include "src/models/install.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;

struct Dirs {
    platform::fs::TempDir tmp = platform::fs::TempDir::create("install").value();
    fs::path src() const { return tmp.path() / "src"; }
    fs::path model() const { return tmp.path() / "models" / "m"; }
    void write(fs::path const& p, std::string const& text) const {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(platform::fs::write_file_atomic(p, text));
    }
    void python(std::string const& script) const {
        auto out = platform::process::run({.program = "/usr/bin/python3", .args = {"-c", script}});
        ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    }
};

std::string read_installed(fs::path const& p) { return platform::fs::read_file(p).value(); }

TEST(MaterializeSnapshot, FollowsLinksIntoBlobs) {
    Dirs d;
    d.write(d.tmp.path() / "blobs" / "abc", "blob content");
    fs::create_directories(d.src() / "sub");
    fs::create_symlink(d.tmp.path() / "blobs" / "abc", d.src() / "sub" / "file.bin");
    d.write(d.model() / "stale", "old");
    ASSERT_TRUE(materialize_snapshot(d.src(), d.model()));
    EXPECT_FALSE(fs::is_symlink(d.model() / "sub" / "file.bin"));
    EXPECT_EQ(read_installed(d.model() / "sub" / "file.bin"), "blob content");
    EXPECT_FALSE(fs::exists(d.model() / "stale"));
    auto missing = materialize_snapshot(d.tmp.path() / "nope", d.model());
    EXPECT_EQ(missing.error(),
              "Snapshot directory '" + (d.tmp.path() / "nope").string() + "' does not exist after download");
}

TEST(MaterializeDirectDownload, UnpacksArchivesIntoModelFolder) {
    Dirs d;
    fs::create_directories(d.src() / "deep");
    d.python(
        "import tarfile, zipfile, io\n"
        "t = tarfile.open('" +
        (d.src() / "deep" / "a.tar.gz").string() +
        "', 'w:gz')\n"
        "i = tarfile.TarInfo('pkg/x.txt'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
        "t.close()\n"
        "z = zipfile.ZipFile('" +
        (d.src() / "b.zip").string() +
        "', 'w')\n"
        "z.writestr('dir/y.txt', 'y'); z.writestr('dir/sub/../z.txt', 'z'); z.close()\n");
    d.write(d.src() / "C.TAR.GZ", "not unpacked");
    d.write(d.src() / "plain" / "p.txt", "p");
    ASSERT_TRUE(materialize_direct_download(d.src(), d.model()));
    EXPECT_EQ(read_installed(d.model() / "pkg" / "x.txt"), "x");
    EXPECT_EQ(read_installed(d.model() / "dir" / "y.txt"), "y");
    EXPECT_EQ(read_installed(d.model() / "dir" / "z.txt"), "z");
    EXPECT_EQ(read_installed(d.model() / "C.TAR.GZ"), "not unpacked");
    EXPECT_EQ(read_installed(d.model() / "plain" / "p.txt"), "p");
    EXPECT_FALSE(fs::exists(d.model() / "deep"));
}

TEST(ExtractZipArchive, UnsafeNamesStopAtTheirIndex) {
    Dirs d;
    for (auto const* name : {"../evil.txt", "/abs.txt", "a/../../evil.txt"}) {
        SCOPED_TRACE(name);
        auto zip = d.tmp.path() / "bad.zip";
        d.python("import zipfile\nz = zipfile.ZipFile('" + zip.string() +
                 "', 'w')\n"
                 "z.writestr('fine.txt', 'f')\nz.writestr(zipfile.ZipInfo('" +
                 std::string(name) + "'), 'e')\nz.close()\n");
        auto r = extract_zip_archive(zip, d.model());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Zip archive '" + zip.string() + "' contains an unsafe path at entry 1");
        EXPECT_FALSE(fs::exists(d.tmp.path() / "evil.txt"));
    }
    d.write(d.tmp.path() / "garbage.zip", "not a zip");
    auto bad = extract_zip_archive(d.tmp.path() / "garbage.zip", d.model());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse zip archive '" + (d.tmp.path() / "garbage.zip").string() + "': "))
        << bad.error();
}

TEST(InstallModelFolder, FailureKeepsOldFolderAndSuccessSwaps) {
    Dirs d;
    d.write(d.model() / "old.txt", "old");
    auto failed = install_model_folder(d.model(), [&](fs::path const& staging) -> Result<void> {
        fs::create_directories(staging);
        d.write(staging / "half", "h");
        return platform::fail("network went away");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "network went away");
    EXPECT_EQ(read_installed(d.model() / "old.txt"), "old");
    ASSERT_TRUE(install_model_folder(d.model(), [&](fs::path const& staging) -> Result<void> {
        fs::create_directories(staging);
        d.write(staging / "new.txt", "new");
        return {};
    }));
    EXPECT_EQ(read_installed(d.model() / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(d.model() / "old.txt"));
    size_t entries = 0;
    for (auto const& e : fs::directory_iterator(d.model().parent_path())) entries += !e.path().empty();
    EXPECT_EQ(entries, 1u);  // no staging folder left beside the model
}

// A file that cannot be opened and one that is no zip archive fail with different messages.
TEST(ExtractZipArchive, OpenAndParseFailuresAreTold) {
    Dirs d;
    auto missing = d.tmp.path() / "missing.zip";
    EXPECT_EQ(extract_zip_archive(missing, d.model()).error(),
              "Failed to open '" + missing.string() + "' for extraction: No such file or directory");
    auto garbage = d.tmp.path() / "junk.zip";
    d.write(garbage, "not a zip archive at all");
    auto bad = extract_zip_archive(garbage, d.model());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse zip archive '" + garbage.string() + "': "))
        << bad.error();
}

// Without an atomic exchange the old folder is moved aside and stays whole until the new one is
// in place; when the new one cannot be moved in, the old one comes back.
TEST(InstallModelFolder, ReplaceFallsBackToTwoRenames) {
    Dirs d;
    auto unsupported = [](fs::path const&, fs::path const&) { return EINVAL; };
    d.write(d.model() / "old.txt", "old");
    d.write(d.tmp.path() / "fresh" / "new.txt", "new");
    ASSERT_TRUE(replace_folder(d.tmp.path() / "fresh", d.model(), d.tmp.path() / "aside", unsupported));
    EXPECT_EQ(read_installed(d.model() / "new.txt"), "new");
    EXPECT_EQ(read_installed(d.tmp.path() / "aside" / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(d.tmp.path() / "fresh"));

    auto failed = replace_folder(d.tmp.path() / "no-such-folder", d.model(), d.tmp.path() / "aside2", unsupported);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to move the new model into '" + d.model().string() +
                                  "': No such file or directory");
    EXPECT_EQ(read_installed(d.model() / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(d.tmp.path() / "aside2"));

    // Any other failure of the exchange is reported as it is, nothing moved.
    auto busy = [](fs::path const&, fs::path const&) { return EBUSY; };
    d.write(d.tmp.path() / "fresh2" / "x", "x");
    EXPECT_EQ(replace_folder(d.tmp.path() / "fresh2", d.model(), d.tmp.path() / "aside3", busy).error(),
              "Failed to move the new model into '" + d.model().string() + "': Device or resource busy");
    EXPECT_EQ(read_installed(d.model() / "new.txt"), "new");
}

// Staging folders that a crashed run left beside a model folder go with its next installation;
// those of a running download stay.
TEST(InstallModelFolder, StaleStagingOfCrashedRunsIsRemoved) {
    Dirs d;
    // A process that has ended: a child that exited at once.
    auto dead = platform::process::spawn({.program = "/bin/true"}).value();
    pid_t dead_pid = dead.pid();
    ASSERT_TRUE(dead.wait());
    auto parent = d.model().parent_path();
    auto stale = parent / (".m.partial-" + std::to_string(dead_pid) + "-AbC123");
    auto live = parent / (".m.partial-1-XyZ789");  // pid 1 is always running
    auto other = parent / (".other.partial-" + std::to_string(dead_pid) + "-AbC123");
    for (auto const& p : {stale, live, other}) d.write(p / "content" / "big.bin", "leftover");
    ASSERT_TRUE(install_model_folder(d.model(), [&](fs::path const& staging) -> Result<void> {
        d.write(staging / "new.txt", "new");
        return {};
    }));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace fendra::models
