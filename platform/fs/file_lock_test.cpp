#include "platform/fs/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/fs/temp_dir.h"

namespace platform::fs {
namespace {

// A second process waits while the first holds the lock, and gets it once the holder lets go;
// a link in place of the lock file is refused.
TEST(FileLock, ExcludesOtherProcessesUntilReleased) {
    auto dir = TempDir::create("file-lock").value();
    auto path = dir.path() / "x.lock";
    // The child is forked before the parent takes the lock: a forked copy of the holder's
    // descriptor would hold the lock as well.
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        ::close(ready[0]);
        char start;
        if (::read(go[0], &start, 1) != 1) ::_exit(2);
        auto lock = FileLock::acquire(path);  // blocks until the parent releases
        char byte = lock ? 1 : 0;
        ::_exit(::write(ready[1], &byte, 1) == 1 ? 0 : 1);
    }
    ::close(go[0]);
    ::close(ready[1]);
    auto held = FileLock::acquire(path);
    ASSERT_TRUE(held) << held.error();
    char start = 1;
    ASSERT_EQ(::write(go[1], &start, 1), 1);
    ::close(go[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child got the lock while it was held";
    held = std::unexpected(std::string("released"));
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    ::close(ready[0]);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link.lock");
    auto linked = FileLock::acquire(dir.path() / "link.lock");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Failed to lock '" + (dir.path() / "link.lock").string() +
                                  "': Too many levels of symbolic links");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace platform::fs
