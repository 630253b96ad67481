#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace fendra_lib {
namespace {

std::string invoke_harness() { return std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke"; }

TEST(InvokeHarness, RunsAScriptInOrderAndPrintsEachAnswer) {
    auto dir = platform::fs::TempDir::create("invoke-test");
    ASSERT_TRUE(dir);
    std::string script =
        R"j({"cmd":"greet","args":{"name":"Ada"}})j" "\n"
        R"j({"cmd":"greet","args":{"name":null}})j" "\n"
        "\n"
        R"j({"cmd":"download_model","args":{"category":"transcribe","id":"x","appSessionId":3}})j" "\n"
        R"j({"cmd":"Greet"})j" "\n"
        R"j({"cmd":"plugin:sql|select","args":{"db":"sqlite:fendra.db","query":"SELECT max(version) AS v FROM _fendra_migrations"}})j" "\n"
        R"j({"cmd":"plugin:sql|execute","args":{"db":"sqlite:fendra.db","query":"INSERT INTO voices (name) VALUES ($1)","values":["a'b"]}})j" "\n"
        R"j({"cmd":"plugin:sql|select","args":{"db":"sqlite:fendra.db","query":"SELECT name, transcript FROM voices"}})j" "\n";
    auto out = platform::process::run(
        {.program = invoke_harness(), .args = {"--app-data", dir->path().string()}, .stdin_bytes = script});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes,
              "{\"ok\":\"Hello, Ada! Greetings from Fendra.\"}\n"
              "{\"error\":\"invalid args `name` for command `greet`: invalid type: null, expected a string\"}\n"
              "{\"error\":\"invalid args `appSessionId` for command `download_model`: invalid type: integer `3`, "
              "expected a string\"}\n"
              "{\"error\":\"Command Greet not found\"}\n"
              "{\"ok\":[{\"v\":6}]}\n"
              "{\"ok\":{\"rowsAffected\":1,\"lastInsertId\":1}}\n"
              "{\"ok\":[{\"name\":\"a'b\",\"transcript\":\"\"}]}\n");
    EXPECT_TRUE(std::filesystem::exists(dir->path() / "fendra.db"));
}

TEST(InvokeHarness, OneCommandFromTheArguments) {
    auto dir = platform::fs::TempDir::create("invoke-test");
    ASSERT_TRUE(dir);
    auto out = platform::process::run(
        {.program = invoke_harness(), .args = {"--app-data", dir->path().string(), "app_get_environment"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stdout_bytes, "{\"ok\":\"release\"}\n");
    auto bad = platform::process::run({.program = invoke_harness(), .args = {"--app-data", dir->path().string(), "greet", "{"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->exit_code, 1);
    EXPECT_NE(bad->stderr_bytes.find("JSON-ARGS is not valid JSON"), std::string::npos);
}

TEST(InvokeHarness, DeeplyNestedArgumentsAreRefusedWithAMessage) {
    auto dir = platform::fs::TempDir::create("invoke-test");
    ASSERT_TRUE(dir);
    std::string deep = "{\"name\":" + std::string(50'000, '[') + std::string(50'000, ']') + "}";
    auto argument = platform::process::run(
        {.program = invoke_harness(), .args = {"--app-data", dir->path().string(), "greet", deep}});
    ASSERT_TRUE(argument);
    EXPECT_FALSE(argument->signal) << "ended by signal " << argument->signal.value_or(0);
    EXPECT_EQ(argument->exit_code, 1);
    EXPECT_NE(argument->stderr_bytes.find("the payload of greet nests deeper than 128 levels"), std::string::npos)
        << argument->stderr_bytes;

    auto script = platform::process::run({.program = invoke_harness(),
                                          .args = {"--app-data", dir->path().string()},
                                          .stdin_bytes = "{\"cmd\":\"greet\",\"args\":" + deep + "}\n" +
                                                         R"({"cmd":"greet","args":{"name":"Ada"}})" "\n"});
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->signal) << "ended by signal " << script->signal.value_or(0);
    EXPECT_EQ(script->exit_code, 1);
    EXPECT_NE(script->stderr_bytes.find("script line refused (nested deeper than 128 levels)"), std::string::npos)
        << script->stderr_bytes.substr(0, 300);
    EXPECT_EQ(script->stdout_bytes, "{\"ok\":\"Hello, Ada! Greetings from Fendra.\"}\n");
}

TEST(InvokeHarness, AHugeTimeoutWaitsForTheAnswer) {
    auto dir = platform::fs::TempDir::create("invoke-test");
    ASSERT_TRUE(dir);
    for (std::string timeout : {"9300000000", "9223372036854775807", "99999999999999999999999"}) {
        auto out = platform::process::run({.program = invoke_harness(),
                                           .args = {"--app-data", dir->path().string(), "--timeout", timeout, "greet",
                                                    R"({"name":"Ada"})"}});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->exit_code, 0) << timeout << ": " << out->stderr_bytes;
        EXPECT_EQ(out->stdout_bytes, "{\"ok\":\"Hello, Ada! Greetings from Fendra.\"}\n") << timeout;
    }
}

}  // namespace
}  // namespace fendra_lib
