#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/fs/process_paths.h"
#include "platform/fs/temp_dir.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

TempDir make_temp() {
    auto dir = TempDir::create("fs-test");
    EXPECT_TRUE(dir) << dir.error();
    return std::move(*dir);
}

std::string slurp(stdfs::path const& path) {
    auto r = read_file(path);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
}

// Everything in `dir` except the listed names: temporaries that a write left behind.
std::vector<std::string> entries(stdfs::path const& dir) {
    std::vector<std::string> out;
    for (auto const& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(WriteFileAtomic, CreatesAndReplaces) {
    auto dir = make_temp();
    auto target = dir.path() / "project.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(slurp(target), "first");
    ASSERT_TRUE(write_file_atomic(target, "second, longer"));
    EXPECT_EQ(slurp(target), "second, longer");
    ASSERT_TRUE(write_file_atomic(target, ""));
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"project.json"});
}

TEST(WriteFileAtomic, BinaryAndLargeContent) {
    auto dir = make_temp();
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    ASSERT_TRUE(write_file_atomic(dir.path() / "blob", bytes));
    EXPECT_EQ(slurp(dir.path() / "blob"), bytes);
}

TEST(WriteFileAtomic, KeepsPermissionBitsOfTheTarget) {
    auto dir = make_temp();
    auto target = dir.path() / "config.json";
    ASSERT_TRUE(write_file_atomic(target, "a"));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomic(target, "b"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteFileAtomic, RelativePathWithoutDirectory) {
    auto dir = make_temp();
    auto old_cwd = stdfs::current_path();
    stdfs::current_path(dir.path());
    auto r = write_file_atomic("plain.txt", "here");
    stdfs::current_path(old_cwd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(dir.path() / "plain.txt"), "here");
}

TEST(WriteFileAtomic, MissingDirectoryNamesPathAndReason) {
    auto dir = make_temp();
    auto target = dir.path() / "absent" / "project.json";
    auto r = write_file_atomic(target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Failed to create a temporary file for '{}': No such file or directory",
                                     target.string()));
}

TEST(WriteFileAtomic, TargetIsADirectoryLeavesItAndNoTemporary) {
    auto dir = make_temp();
    auto target = dir.path() / "taken";
    stdfs::create_directory(target);
    std::ofstream(target / "inside") << "keep";
    auto r = write_file_atomic(target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Failed to replace '{}': Is a directory", target.string()));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(slurp(target / "inside"), "keep");
}

TEST(WriteFileAtomic, RejectsPathsWithoutFileName) {
    EXPECT_EQ(write_file_atomic("", "x").error(), "Failed to write '': empty path");
    EXPECT_EQ(write_file_atomic("/tmp/", "x").error(), "Failed to write '/tmp/': not a file path");
    EXPECT_EQ(write_file_atomic("/tmp/..", "x").error(), "Failed to write '/tmp/..': not a file path");
}

TEST(WriteFileAtomic, LongFileNameStillGetsATemporary) {
    auto dir = make_temp();
    auto target = dir.path() / std::string(250, 'n');
    ASSERT_TRUE(write_file_atomic(target, "ok"));
    EXPECT_EQ(slurp(target), "ok");
    EXPECT_EQ(entries(dir.path()).size(), 1u);
}

// A full disk: the file-size limit makes the write fail part way, exactly as ENOSPC would.
TEST(WriteFileAtomic, FailedWriteLeavesTargetUntouched) {
    auto dir = make_temp();
    auto target = dir.path() / "project.json";
    ASSERT_TRUE(write_file_atomic(target, "old document"));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto r = write_file_atomic(target, std::string(1 << 20, 'n'));
        bool ok = !r && r.error() == fmt::format("Failed to write '{}': File too large", target.string());
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with the expected message";
    EXPECT_EQ(slurp(target), "old document");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"project.json"});
}

// A writer killed at an arbitrary moment leaves the old or the new document, never a broken one.
TEST(WriteFileAtomic, KilledWriterLeavesOldOrNew) {
    auto dir = make_temp();
    auto target = dir.path() / "project.json";
    std::string const a(2 << 20, 'a'), b(2 << 20, 'b');
    ASSERT_TRUE(write_file_atomic(target, a));
    for (int round = 0; round < 8; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (long i = 0;; ++i) {
                if (!write_file_atomic(target, i % 2 ? a : b)) ::_exit(1);
                if (i == 1) {
                    (void)!::write(ready[1], "r", 1);
                    ::close(ready[1]);
                }
            }
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(1000 * (round * 3 % 7)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        auto content = slurp(target);
        EXPECT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
    }
}

TEST(WriteFileAtomic, ConcurrentWritersEachLandWhole) {
    auto dir = make_temp();
    auto target = dir.path() / "shared.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(write_file_atomic(target, std::string(10000 + t, 'a' + t)));
        });
    for (auto& t : threads) t.join();
    auto content = slurp(target);
    ASSERT_GE(content.size(), 10000u);
    EXPECT_EQ(content, std::string(content.size(), content[0]));
    EXPECT_EQ(content.size(), 10000u + static_cast<std::size_t>(content[0] - 'a'));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(ReadFile, LimitAndErrors) {
    auto dir = make_temp();
    auto file = dir.path() / "ten";
    ASSERT_TRUE(write_file_atomic(file, "0123456789"));
    EXPECT_EQ(read_file(file, {.max_bytes = 10}).value(), "0123456789");
    EXPECT_EQ(read_file(file, {.max_bytes = 9}).error(),
              fmt::format("Failed to read '{}': larger than 9 bytes", file.string()));
    EXPECT_EQ(read_file(dir.path() / "none").error(),
              fmt::format("Failed to read '{}': No such file or directory", (dir.path() / "none").string()));
    EXPECT_EQ(read_file(dir.path()).error(),
              fmt::format("Failed to read '{}': Is a directory", dir.path().string()));
}

// Only regular files are read: a FIFO nobody writes to, a device that never ends and a link
// that must not be followed are refused at once.
TEST(ReadFile, SpecialFilesAreRefusedAtOnce) {
    auto dir = make_temp();
    auto fifo = dir.path() / "config.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto link = dir.path() / "zero.json";
    std::filesystem::create_symlink("/dev/zero", link);
    auto target = dir.path() / "real.json";
    ASSERT_TRUE(write_file_atomic(target, "{}"));
    auto link_to_file = dir.path() / "link.json";
    std::filesystem::create_symlink(target, link_to_file);

    struct Case {
        std::filesystem::path path;
        ReadOptions options;
        std::string reason;
    };
    std::vector<Case> cases = {
        {fifo, {}, "not a regular file"},
        {"/dev/zero", {}, "not a regular file"},
        {link, {.max_bytes = 1 << 20}, "not a regular file"},
        {link_to_file, {.follow_links = false}, "Too many levels of symbolic links"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = read_regular_file(c.path, c.options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.reason);
        EXPECT_EQ(read_file(c.path, c.options).error(),
                  fmt::format("Failed to read '{}': {}", c.path.string(), c.reason));
    }
    EXPECT_EQ(read_regular_file(link_to_file).value(), "{}");
}

// Files whose reported size is zero are still read to the end, and still limited.
TEST(ReadFile, ProcFilesAreReadToTheEnd) {
    auto status = read_file("/proc/self/status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(status->find("Pid:"), std::string::npos);
    EXPECT_FALSE(read_file("/proc/self/status", {.max_bytes = 16}));
}

TEST(SetOncePath, FirstValueWins) {
    SetOncePath path;
    EXPECT_FALSE(path.get());
    EXPECT_TRUE(path.set("/data/one"));
    EXPECT_FALSE(path.set("/data/two"));
    EXPECT_EQ(path.get(), stdfs::path("/data/one"));
}

TEST(SetOncePath, RacingSettersRecordExactlyOne) {
    SetOncePath path;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            if (path.set(fmt::format("/dir/{}", t))) ++winners;
            EXPECT_TRUE(path.get());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(SetOncePath, ProcessPathsAreIndependent) {
    // The process-wide instances start unset in a fresh test process.
    EXPECT_TRUE(APP_DATA_DIR.set("/app/data"));
    EXPECT_FALSE(RESOURCE_DIR.get());
    EXPECT_TRUE(RESOURCE_DIR.set("/app/resources"));
    EXPECT_FALSE(APP_DATA_DIR.set("/elsewhere"));
    EXPECT_EQ(APP_DATA_DIR.get(), stdfs::path("/app/data"));
    EXPECT_EQ(RESOURCE_DIR.get(), stdfs::path("/app/resources"));
}

void make_tree(stdfs::path const& root) {
    stdfs::create_directories(root / "a" / "b");
    std::ofstream(root / "top.txt") << "top";
    std::ofstream(root / "a" / "mid.txt") << "mid";
    std::ofstream(root / "a" / "b" / "deep.bin") << std::string("\0\1\2", 3);
    stdfs::create_symlink("a/mid.txt", root / "link");
}

TEST(CopyRecursive, CopiesTreeWithLinksAsLinks) {
    auto dir = make_temp();
    make_tree(dir.path() / "src");
    auto dst = dir.path() / "out" / "nested" / "dst";
    auto r = copy_recursive(dir.path() / "src", dst);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(dst / "top.txt"), "top");
    EXPECT_EQ(slurp(dst / "a" / "mid.txt"), "mid");
    EXPECT_EQ(slurp(dst / "a" / "b" / "deep.bin"), std::string("\0\1\2", 3));
    ASSERT_TRUE(stdfs::is_symlink(dst / "link"));
    EXPECT_EQ(stdfs::read_symlink(dst / "link"), "a/mid.txt");
}

TEST(CopyRecursive, ExistingFilesFailOrAreOverwritten) {
    auto dir = make_temp();
    make_tree(dir.path() / "src");
    stdfs::create_directories(dir.path() / "dst");
    std::ofstream(dir.path() / "dst" / "top.txt") << "mine";
    auto r = copy_recursive(dir.path() / "src", dir.path() / "dst");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Failed to copy '"), std::string::npos) << r.error();
    EXPECT_EQ(slurp(dir.path() / "dst" / "top.txt"), "mine");
    r = copy_recursive(dir.path() / "src", dir.path() / "dst", CopyExisting::Overwrite);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(dir.path() / "dst" / "top.txt"), "top");
}

TEST(CopyRecursive, SingleFileAndMissingSource) {
    auto dir = make_temp();
    std::ofstream(dir.path() / "one") << "1";
    ASSERT_TRUE(copy_recursive(dir.path() / "one", dir.path() / "two"));
    EXPECT_EQ(slurp(dir.path() / "two"), "1");
    auto missing = dir.path() / "missing";
    EXPECT_EQ(copy_recursive(missing, dir.path() / "x").error(),
              fmt::format("Failed to copy '{}' to '{}': No such file or directory", missing.string(),
                          (dir.path() / "x").string()));
}

TEST(RemoveRecursive, RemovesTreeButNeverFollowsLinks) {
    auto dir = make_temp();
    stdfs::create_directories(dir.path() / "keep");
    std::ofstream(dir.path() / "keep" / "precious") << "p";
    make_tree(dir.path() / "gone");
    stdfs::create_directory_symlink(dir.path() / "keep", dir.path() / "gone" / "to_keep");
    ASSERT_TRUE(remove_recursive(dir.path() / "gone"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "gone"));
    EXPECT_EQ(slurp(dir.path() / "keep" / "precious"), "p");
    EXPECT_TRUE(remove_recursive(dir.path() / "never-existed"));
}

TEST(TempDir, UniqueRemovedAndMovable) {
    stdfs::path first_path;
    {
        auto a = TempDir::create("unit");
        auto b = TempDir::create("unit");
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->path(), b->path());
        EXPECT_TRUE(a->path().is_absolute());
        EXPECT_EQ(a->path().filename().string().rfind("unit-", 0), 0u);
        std::ofstream(a->path() / "f") << "x";
        first_path = a->path();
        TempDir moved = std::move(*a);
        EXPECT_EQ(moved.path(), first_path);
        EXPECT_TRUE(stdfs::exists(first_path));
    }
    EXPECT_FALSE(stdfs::exists(first_path));

    auto kept = TempDir::create("kept");
    ASSERT_TRUE(kept);
    auto released = kept->release();
    { TempDir gone = std::move(*kept); }
    EXPECT_TRUE(stdfs::exists(released));
    stdfs::remove_all(released);

    EXPECT_FALSE(TempDir::create("a/b"));
    EXPECT_FALSE(TempDir::create("x", "/nonexistent/parent"));
}

}  // namespace
}  // namespace platform::fs
