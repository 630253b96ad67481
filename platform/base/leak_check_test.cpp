// The sanitizer build is there to fail a test whose code leaks (an error path that forgets what it
// built), so its runtime must report leaks and end the process with a failing status. The test
// binary runs itself with a request to leak a block and checks that the child fails with the
// leak report. A build without AddressSanitizer has no leak detection to check.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksAreDetected = true;
#else
constexpr bool kLeaksAreDetected = false;
#endif

constexpr char const* kPlantVariable = "FENDRA_PLANT_A_LEAK";

// The only pointer to the block is dropped before the function returns, so nothing reaches it.
[[gnu::noinline]] void leak_a_block() {
    char* volatile block = static_cast<char*>(std::malloc(4096));
    block[0] = 1;
    block = nullptr;
}

TEST(SanitizerLeakCheck, APlantedLeakFailsTheProcessWithTheReport) {
    if (std::getenv(kPlantVariable) != nullptr) {
        leak_a_block();
        return;
    }
    if (!kLeaksAreDetected) {
        GTEST_SKIP() << "not built with AddressSanitizer";
    }
    auto out = process::run({.program = "/proc/self/exe",
                             .args = {"--gtest_filter=SanitizerLeakCheck.APlantedLeakFailsTheProcessWithTheReport"},
                             .env = {{kPlantVariable, "1"}}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->success()) << out->stderr_bytes;
    EXPECT_NE(out->stderr_bytes.find("LeakSanitizer: detected memory leaks"), std::string::npos)
        << out->stderr_bytes;
    EXPECT_NE(out->stderr_bytes.find("4096 byte(s) leaked"), std::string::npos) << out->stderr_bytes;
}

}  // namespace
}  // namespace platform
