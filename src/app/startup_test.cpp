#include "src/app/startup.h"

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"
#include "src/commands/app_runtime_config.h"
#include "src/previewserve/preview_serve_state.h"

namespace fendra_lib {
namespace {

TEST(Startup, FacilitiesInOrderAndSharedStateBeforeTheFirstCommand) {
    auto dir = platform::fs::TempDir::create("startup-test");
    ASSERT_TRUE(dir);
    StartupOptions options;
    options.args = {"fendra"};
    options.log_to_stdout = false;
    options.paths.app_data_dir = dir->path() / "data";
    options.paths.app_config_dir = dir->path() / "config";
    options.paths.app_log_dir = dir->path() / "logs";
    options.paths.applications_dir = dir->path() / "applications";
    auto app = build_app(std::move(options));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->facility_names(),
              (std::vector<std::string_view>{"cli", "log", "deep-link", "fs", "dialog", "updater", "process", "sql",
                                             "os", "notification", "http", "opener"}));
    // The database was opened and migrated while the SQL facility started.
    EXPECT_TRUE(std::filesystem::exists(dir->path() / "config" / "fendra.db"));

    platform::shell::HeadlessDriver driver(**app);
    driver.start();
    EXPECT_TRUE((*app)->state<AppRuntimeConfig>());
    EXPECT_TRUE((*app)->state<fendra::previewserve::PreviewServeState>());
    EXPECT_EQ(driver.invoke("app_get_environment").value, platform::shell::Json("release"));
    auto windows = (*app)->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].label, "main");
    EXPECT_EQ(windows[0].title, "Fendra");
    EXPECT_EQ(windows[0].width, 800);
    EXPECT_EQ(windows[0].height, 600);
    EXPECT_EQ(*driver.stop(0), 0);
}

}  // namespace
}  // namespace fendra_lib
