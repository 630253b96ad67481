#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/fs/temp_dir.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "platform/shell/cli.h"
#include "platform/shell/facilities.h"
#include "platform/shell/headless_driver.h"
#include "platform/shell/log.h"

namespace platform::shell {
namespace {

Context test_context(std::filesystem::path const& dir) {
    Context context;
    context.config.product_name = "Fendra";
    context.config.version = "1.2.3";
    context.config.identifier = "dev.test.desktop";
    context.config.windows = {WindowConfig{"main", "index.html", "Fendra", 800, 600, true}};
    context.args = {"fendra"};
    context.paths.app_data_dir = dir / "data";
    context.paths.app_config_dir = dir / "config";
    context.paths.app_log_dir = dir / "logs";
    context.paths.applications_dir = dir / "applications";
    return context;
}

fs::TempDir make_shell_temp() {
    auto dir = fs::TempDir::create("shell-test");
    VERIFY(dir.has_value());
    return std::move(*dir);
}

struct Counter {
    int value = 0;
};

TEST(Shell, UnknownCommandsAreAnsweredNotFoundWithTheNameAsSent) {
    auto dir = make_shell_temp();
    Builder builder;
    builder.invoke_handler([](App&, Invocation& inv) {
        if (inv.command != "echo") return false;
        inv.responder.resolve(inv.payload.json);
        return true;
    });
    auto app = builder.build(test_context(dir.path()), make_headless_backend());
    ASSERT_TRUE(app) << app.error();
    HeadlessDriver driver(**app);
    driver.start();
    auto echo = driver.invoke("echo", Json{{"a", 1}});
    EXPECT_TRUE(echo.ok);
    EXPECT_EQ(echo.value.dump(), R"({"a":1})");
    for (std::string name : {"Echo", "echo ", "", "plugin:nothing|x", "plugin:sql"}) {
        auto answer = driver.invoke(name);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("Command " + name + " not found"));
    }
    EXPECT_EQ(*driver.stop(0), 0);
}

TEST(Shell, ReadyCreatesConfiguredWindowsBeforeSetupAndStateIsTyped) {
    auto dir = make_shell_temp();
    std::vector<std::string> order;
    Builder builder;
    builder.setup([&order](App& app) -> Result<void> {
        order.push_back(fmt::format("setup windows={}", app.windows().size()));
        EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{5})));
        EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{6})));
        return {};
    });
    auto app = builder.build(test_context(dir.path()), make_headless_backend());
    ASSERT_TRUE(app);
    HeadlessDriver driver(**app);
    driver.start([&order](App&, RunEvent const& e) {
        if (e.kind == RunEvent::Kind::Ready) order.push_back("ready");
        if (e.kind == RunEvent::Kind::Exit) order.push_back(fmt::format("exit {}", e.exit_code));
    });
    auto counter = (*app)->state<Counter>();
    ASSERT_TRUE(counter);
    EXPECT_EQ((*counter)->value, 5);
    auto missing = (*app)->state<std::string>();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("is not registered"), std::string::npos);
    auto windows = (*app)->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].label, "main");
    EXPECT_EQ(windows[0].width, 800);
    EXPECT_EQ(*driver.stop(3), 3);
    EXPECT_EQ(order, (std::vector<std::string>{"setup windows=1", "ready", "exit 3"}));
}

TEST(Shell, FailingSetupHookIsFatalWithItsMessage) {
    auto dir = make_shell_temp();
    Builder builder;
    builder.setup([](App&) -> Result<void> { return fail("menu broke"); });
    auto app = builder.build(test_context(dir.path()), make_headless_backend());
    ASSERT_TRUE(app);
    auto outcome = (*app)->run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Failed to setup app: menu broke");
}

TEST(Shell, ExitFromTheSetupHookSkipsReady) {
    auto dir = make_shell_temp();
    bool ready = false;
    Builder builder;
    builder.setup([](App& app) -> Result<void> {
        app.exit(7);
        return {};
    });
    auto app = builder.build(test_context(dir.path()), make_headless_backend());
    ASSERT_TRUE(app);
    auto outcome = (*app)->run([&](App&, RunEvent const& e) { ready = ready || e.kind == RunEvent::Kind::Ready; });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 7);
    EXPECT_FALSE(ready);
}

TEST(Shell, EventsReachObserversFromAnyThreadAndAsyncAnswersArrive) {
    auto dir = make_shell_temp();
    Builder builder;
    builder.invoke_handler([](App& app, Invocation& inv) {
        if (inv.command != "later") return false;
        // Answer from a runtime thread after emitting, as asynchronous commands do.
        runtime::Runtime::shared().post([&app, responder = inv.responder] {
            app.emit("job:progress", Json{{"n", 1}});
            app.emit_to("main", "job:done", Json(nullptr));
            responder.resolve(Json("finished"));
            responder.resolve(Json("a second answer is dropped"));
        });
        return true;
    });
    auto app = builder.build(test_context(dir.path()), make_headless_backend());
    ASSERT_TRUE(app);
    std::mutex mutex;
    std::vector<std::string> seen;
    (*app)->observe_events([&](EmittedEvent const& e) {
        std::lock_guard lock(mutex);
        seen.push_back(e.name + (e.target ? "@" + *e.target : "") + " " + e.payload.dump());
    });
    HeadlessDriver driver(**app);
    driver.start();
    auto answer = driver.invoke("later");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, Json("finished"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"job:progress {\"n\":1}", "job:done@main null"}));
}

TEST(Shell, PathsFollowTheIdentifierAndXdgHomes) {
    Context context;
    context.config.identifier = "dev.test.desktop";
    App app(context, make_headless_backend());
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
    EXPECT_EQ(*app.app_data_dir(), "/tmp/xdg-data/dev.test.desktop");
    EXPECT_EQ(*app.app_config_dir(), "/tmp/xdg-config/dev.test.desktop");
    EXPECT_EQ(*app.app_log_dir(), "/tmp/xdg-data/dev.test.desktop/logs");
    // A relative XDG value is ignored, as the XDG rules say.
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(*app.app_data_dir(), "/home/someone/.local/share/dev.test.desktop");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(Shell, DeepLinkRegistrationWritesAnEscapedDesktopEntry) {
    auto dir = make_shell_temp();
    auto context = test_context(dir.path());
    context.config.plugins["deep-link"] = Json::parse(R"({"desktop":{"schemes":["fendra"]}})");
    context.args = {"fendra", "fendra://open?x=1"};
    Builder builder;
    builder.facility(std::make_unique<DeepLinkFacility>());
    auto app = builder.build(context, make_headless_backend());
    ASSERT_TRUE(app) << app.error();
    std::ifstream in(dir.path() / "applications" / "dev.test.desktop-handler.desktop");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("MimeType=x-scheme-handler/fendra;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\""), std::string::npos);
    EXPECT_EQ((*app)->facility<DeepLinkFacility>()->current(), std::vector<std::string>{"fendra://open?x=1"});
    EXPECT_EQ(deep_link_desktop_entry("A", "/opt/my app/$x\"%", {"s"}),
              "[Desktop Entry]\nType=Application\nName=A\nExec=\"/opt/my app/\\\\$x\\\\\"%%\" %u\n"
              "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/s;\n");
}

}  // namespace
}  // namespace platform::shell
