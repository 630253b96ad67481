// Async commands driven through the real fendra-invoke binary, out of process: a fault that
// only shows when a task ends in a real process (a double free, an abort) ends that child, not
// the test binary, and shows up as a signal instead of passing by luck.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/temp_dir.h"
#include "platform/net/testing/test_server.h"
#include "platform/process/process.h"

namespace fendra_lib {
namespace {

std::string harness() { return std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke"; }

struct InvokeRun {
    platform::process::Output out;
    std::string answer;  // the last line of standard output: the command's answer
};

InvokeRun invoke(std::filesystem::path const& app_data, std::string const& command, std::string const& args,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
    auto out = platform::process::run({.program = harness(),
                                       .args = {"--app-data", app_data.string(), "--timeout", "120", command, args},
                                       .env = std::move(env)});
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    std::string text = out->stdout_bytes;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto last = text.rfind('\n');
    std::string answer = last == std::string::npos ? text : text.substr(last + 1);
    return {std::move(*out), std::move(answer)};
}

// A model download whose job ends (here by the hub refusing every request) answers and leaves
// the process running until it exits normally.
TEST(AsyncCommandsInvoke, ModelDownloadEndsWithAnAnswerAndANormalExit) {
    auto dir = platform::fs::TempDir::create("invoke-download");
    ASSERT_TRUE(dir);
    std::ofstream(dir->path() / "hf.json") << R"({"access_token":"hf_test"})";
    auto hub = platform::net::TestHttpServer::start(
        [](platform::net::TestRequest const&) { return platform::net::TestResponse{.status = 404}; });
    ASSERT_TRUE(hub);
    auto run = invoke(dir->path(), "download_model",
                      R"({"category":"transcribe","id":"whisper-tiny-mlx","appSessionId":"s"})",
                      {{"FENDRA_HUB_ENDPOINT", (*hub)->base_url()}});
    EXPECT_FALSE(run.out.signal) << "ended by signal " << run.out.signal.value_or(0) << "\n" << run.out.stderr_bytes;
    EXPECT_EQ(run.out.exit_code, 0) << run.out.stderr_bytes;
    EXPECT_TRUE(run.answer.starts_with("{\"error\":")) << run.answer;
    EXPECT_FALSE((*hub)->requests().empty());
}

}  // namespace
}  // namespace fendra_lib
