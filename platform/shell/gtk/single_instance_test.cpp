#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/shell/gtk/single_instance.h"

namespace platform::shell {
namespace {

TEST(SingleInstance, TheSecondClaimSignalsTheFirst) {
    auto dir = fs::TempDir::create("instance");
    ASSERT_TRUE(dir);
    auto path = dir->path() / "app.instance";
    auto none = signal_instance(path);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    auto first = claim_instance(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->server);
    EXPECT_FALSE(first->signalled_other);

    // The first instance answers from its own thread here, as its main loop would.
    std::atomic<bool> stop{false};
    std::atomic<int> reopens{0};
    std::thread server([&] {
        while (!stop) {
            reopens += first->server->accept_pending();
            std::this_thread::yield();
        }
    });
    auto second = claim_instance(path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->server);
    EXPECT_TRUE(second->signalled_other);
    auto third = signal_instance(path);
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
    // A signal returns once its connection is queued; the first instance accepts it a moment later.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reopens.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop = true;
    server.join();
    EXPECT_EQ(reopens.load(), 2);

    // The socket goes with its owner, and the next launch becomes the first.
    first->server.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    auto next = claim_instance(path);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->server);
}

TEST(SingleInstance, ASocketLeftByADeadInstanceIsTakenOver) {
    auto dir = fs::TempDir::create("instance");
    ASSERT_TRUE(dir);
    auto path = dir->path() / "app.instance";
    // Bound and closed without listening: the file stays, nobody answers.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));
    auto claim = claim_instance(path);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->server);
}

TEST(SingleInstance, SocketPaths) {
    EXPECT_FALSE(default_instance_socket(""));
    EXPECT_FALSE(default_instance_socket("a/b"));
    auto dir = fs::TempDir::create("instance");
    ASSERT_TRUE(dir);
    auto too_long = claim_instance(dir->path() / std::string(120, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().find("too long"), std::string::npos);
}

}  // namespace
}  // namespace platform::shell
