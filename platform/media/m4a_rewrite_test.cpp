#include "platform/media/m4a_rewrite.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/temp_dir.h"
#include "platform/media/audio_decode.h"
#include "platform/process/process.h"

namespace platform::media {
namespace {

namespace fs = std::filesystem;

void tone(fs::path const& wav, int seconds, int rate, int channels) {
    auto out = process::run({.program = "sox",
                             .args = {"-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
                                      wav.string(), "synth", std::to_string(seconds), "sine", "440"}});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
}

// The rewrite in a child process; answers the child's peak resident size in kB, or -1.
long peak_kb_of_rewrite(fs::path const& source, fs::path const& destination, std::uint32_t rate) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto done = rewrite_audio_to_m4a(source, destination, rate, 1, 32000, nullptr);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        long peak = done ? usage.ru_maxrss : -1;
        [[maybe_unused]] auto n = write(fds[1], &peak, sizeof peak);
        _exit(0);
    }
    close(fds[1]);
    long peak = -1;
    if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return peak;
}

TEST(M4aRewriteSlow, MemoryDoesNotGrowWithTheLength) {
    auto dir = platform::fs::TempDir::create("m4a-rewrite");
    ASSERT_TRUE(dir) << dir.error();
    fs::path minute = dir->path() / "minute.wav", hour = dir->path() / "hour.wav";
    tone(minute, 60, 8000, 1);
    tone(hour, 3600, 8000, 1);
    long small = peak_kb_of_rewrite(minute, dir->path() / "minute.m4a", 8000);
    long large = peak_kb_of_rewrite(hour, dir->path() / "hour.m4a", 8000);
    ASSERT_GT(small, 0);
    ASSERT_GT(large, 0);
    // Decoding the hour whole would take 115 MB of samples alone. (AddressSanitizer keeps freed
    // memory in its quarantine, so the peak says nothing about the code's own use there.)
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(large - small, 100 * 1024) << "minute " << small << " kB, hour " << large << " kB";
#endif
    auto head = decode_audio(dir->path() / "hour.m4a", {3599000.0, std::nullopt}, 8000, 1);
    ASSERT_TRUE(head) << head.error();
    EXPECT_NEAR(static_cast<double>(head->frames), 8000.0, 1100.0);
}

TEST(M4aRewriteMedia, BlocksJoinWithoutGapsAndCancelLeavesNothing) {
    auto dir = platform::fs::TempDir::create("m4a-rewrite-join");
    ASSERT_TRUE(dir) << dir.error();
    fs::path wav = dir->path() / "a.wav", m4a = dir->path() / "a.m4a";
    tone(wav, 25, 44100, 2);
    ASSERT_TRUE(rewrite_audio_to_m4a(wav, m4a, 44100, 2, 128000, nullptr));
    auto back = decode_audio(m4a, {}, 44100, 2);
    ASSERT_TRUE(back) << back.error();
    EXPECT_NEAR(static_cast<double>(back->frames), 25.0 * 44100, 2048);
    // A steady tone: no block boundary (10 s, 20 s) leaves a dip.
    for (double at : {10.0, 20.0}) {
        auto i = static_cast<std::size_t>(at * 44100) * 2;
        float peak = 0;
        for (std::size_t k = i - 400; k < i + 400; ++k) peak = std::max(peak, std::abs(back->samples[k]));
        EXPECT_GT(peak, 0.5f) << at;
    }
    std::atomic<bool> cancel{true};
    fs::path other = dir->path() / "b.m4a";
    auto r = rewrite_audio_to_m4a(wav, other, 44100, 2, 128000, &cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace platform::media
