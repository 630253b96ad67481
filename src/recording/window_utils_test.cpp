// Closing the custom-area overlay windows through the command, on the headless shell.
#include "src/recording/window_utils.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/commands/command_test_app.h"

namespace fendra::recording {
namespace {

std::vector<std::string> labels(platform::shell::App& app) {
    std::vector<std::string> out;
    for (auto const& w : app.windows()) out.push_back(w.label);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CustomAreaOverlayWindows, OnlyPrefixedWindowsClose) {
    struct Case {
        char const* name;
        std::vector<std::string> extra;
        std::vector<std::string> left;
    };
    for (auto const& c : {Case{"none", {}, {"main"}},
                          Case{"two_and_main",
                               {"main-custom-area-overlay-1", "main-custom-area-overlay-b", "main-custom-area-overlay-"},
                               {"main"}},
                          Case{"prefix_later_in_label", {"x-main-custom-area-overlay-1", "main-custom-area-overlay"},
                               {"main", "main-custom-area-overlay", "x-main-custom-area-overlay-1"}}}) {
        SCOPED_TRACE(c.name);
        commands::testing::CommandTestOptions options;
        options.setup = [extra = c.extra](platform::shell::App& app) -> platform::Result<void> {
            for (auto const& label : extra) TRY_VOID(app.create_window({label, "index.html", label, 100, 100, true}));
            return {};
        };
        auto t = commands::testing::CommandTestApp::start("overlay-windows", options);
        ASSERT_TRUE(t) << t.error();
        auto answer = (*t)->invoke("close_custom_area_overlay_windows", nlohmann::ordered_json::object());
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_TRUE(answer.value.is_null());
        EXPECT_EQ(labels((*t)->app()), c.left);
    }
}

}  // namespace
}  // namespace fendra::recording
