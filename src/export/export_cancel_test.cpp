#include "src/export/export_cancel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "src/commands/command_test_app.h"
#include "src/export/export_events.h"

namespace fendra::media_export {
namespace {

CancelHook counting_hook(int& calls) { return std::make_shared<std::function<void()>>([&calls] { ++calls; }); }

TEST(ExportCancelRegistry, EarlyCancelIsPickedUpByTheJob) {
    request_cancel("early-1");
    ASSERT_TRUE(has_cancel_entry("early-1"));
    auto flag = join_cancel_entry("early-1");
    EXPECT_TRUE(flag->load());
    clear_cancel_flag("early-1");
    EXPECT_FALSE(has_cancel_entry("early-1"));
}

TEST(ExportCancelRegistry, UnknownIdLeavesASetFlagUntilAJobWithItEnds) {
    request_cancel("never-runs");
    EXPECT_TRUE(get_or_create_cancel_flag("never-runs")->load());
    clear_cancel_flag("never-runs");  // an entry nobody joined goes at once
    EXPECT_FALSE(has_cancel_entry("never-runs"));
    EXPECT_FALSE(get_or_create_cancel_flag("never-runs")->load());
    clear_cancel_flag("never-runs");
}

TEST(ExportCancelRegistry, ReplacedHookIsNotCalled) {
    int first = 0, second = 0;
    set_cancel_hook("hooked", counting_hook(first));
    set_cancel_hook("hooked", counting_hook(second));
    request_cancel("hooked");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    set_cancel_hook("hooked", nullptr);
    request_cancel("hooked");
    EXPECT_EQ(second, 1);
    clear_cancel_flag("hooked");
}

TEST(ExportCancelRegistry, HookMayUseTheRegistry) {
    bool saw_flag = false;
    set_cancel_hook("reentrant", std::make_shared<std::function<void()>>([&] {
                        // Would deadlock if the hook ran under the registry's lock.
                        saw_flag = get_or_create_cancel_flag("reentrant")->load();
                        set_cancel_hook("reentrant", nullptr);
                    }));
    request_cancel("reentrant");
    EXPECT_TRUE(saw_flag);
    clear_cancel_flag("reentrant");
}

TEST(ExportCancelRegistry, TwoJobsWithOneIdKeepTheEntryUntilBothEnd) {
    auto a = join_cancel_entry("shared-id");
    auto b = join_cancel_entry("shared-id");
    EXPECT_EQ(a, b);
    clear_cancel_flag("shared-id");
    ASSERT_TRUE(has_cancel_entry("shared-id"));
    request_cancel("shared-id");
    EXPECT_TRUE(b->load());
    clear_cancel_flag("shared-id");
    EXPECT_FALSE(has_cancel_entry("shared-id"));
}

TEST(ExportCancelRegistry, ConcurrentUse) {
    std::vector<std::thread> threads;
    std::atomic<int> hooks{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &hooks] {
            for (int i = 0; i < 200; ++i) {
                std::string id = fmt::format("c-{}", i % 5);
                if (t % 2 == 0) {
                    auto flag = join_cancel_entry(id);
                    set_cancel_hook(id, std::make_shared<std::function<void()>>([&hooks] { ++hooks; }));
                    set_cancel_hook(id, nullptr);
                    clear_cancel_flag(id);
                } else {
                    request_cancel(id);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 5; ++i) clear_cancel_flag(fmt::format("c-{}", i));
    SUCCEED() << hooks.load();
}

TEST(ExportEvents, PayloadsAsSent) {
    std::mutex mutex;
    std::vector<platform::shell::EmittedEvent> seen;
    auto app = commands::testing::CommandTestApp::start(
        "export-events", {.on_event = [&](platform::shell::EmittedEvent const& e) {
            std::lock_guard lock(mutex);
            if (e.name.starts_with("export:")) seen.push_back(e);
        }});
    ASSERT_TRUE(app) << app.error();
    emit_progress((*app)->app(), "j", 150, std::nullopt);
    emit_cancelled((*app)->app(), "j");
    StageReporter stage((*app)->app(), "j");
    OneShotStageReporter once(stage);
    once("composition_setup");
    once("export_session_setup");
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].target.has_value());
    EXPECT_EQ(seen[0].name, "export:progress");
    EXPECT_EQ(seen[0].payload.dump(),
              R"({"jobId":"j","percent":100,"outputPath":null,"stage":null,"elapsedMs":null,"error":null})");
    EXPECT_EQ(seen[1].name, "export:cancelled");
    EXPECT_EQ(seen[1].payload.dump(),
              R"({"jobId":"j","percent":null,"outputPath":null,"stage":null,"elapsedMs":null,"error":null})");
    EXPECT_EQ(seen[2].payload["stage"], "composition_setup");
    EXPECT_EQ(seen[2].payload["percent"], 0);
}

}  // namespace
}  // namespace fendra::media_export
