// Monitors under a private Xvfb with two RandR monitors, and the point conversions.
#include "platform/capture/displays.h"

#include <gtest/gtest.h>

#include "platform/capture/testing/capture_peers.h"

namespace platform::capture {
namespace {

using testing::MonitorSpec;
using testing::XvfbServer;

TEST(CaptureDisplaysGui, TwoMonitorsWithGeometryAndMain) {
    auto x = XvfbServer::start(1600, 600);
    ASSERT_TRUE(x) << x.error();
    ASSERT_TRUE(testing::set_monitors({{"left", {0, 0, 1000, 600}, false}, {"right", {1000, 0, 600, 400}, true}}));
    auto displays = list_displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 2u);
    auto by_name = [&](std::string const& n) {
        for (auto const& d : *displays)
            if (d.name == n) return d;
        return Display{};
    };
    Display left = by_name("left"), right = by_name("right");
    EXPECT_EQ(left.width, 1000);
    EXPECT_EQ(left.height, 600);
    EXPECT_EQ(right.x, 1000);
    EXPECT_EQ(right.width, 600);
    EXPECT_EQ(right.height, 400);
    EXPECT_NE(left.id, 0u);
    EXPECT_NE(left.id, right.id);
    EXPECT_EQ(left.scale, 1.0);
    EXPECT_EQ(main_display(*displays)->name, "right");

    // Without a primary, the monitor at the root origin is the main one.
    ASSERT_TRUE(testing::set_monitors({{"b", {800, 0, 800, 600}, false}, {"a", {0, 0, 800, 600}, false}}));
    displays = list_displays();
    ASSERT_TRUE(displays) << displays.error();
    EXPECT_EQ(main_display(*displays)->name, "a");
}

TEST(CaptureDisplays, PointConversions) {
    Display main{.id = 1, .name = "m", .x = 100, .y = 50, .width = 800, .height = 600};
    auto bl = root_to_global_bottom_left(main, 150, 60);
    EXPECT_EQ(bl.x, 50);
    EXPECT_EQ(bl.y, 590);  // 50 + 600 - 60
    auto tl = root_to_global_top_left(main, 150, 60);
    EXPECT_EQ(tl.x, 50);
    EXPECT_EQ(tl.y, 10);
    EXPECT_FALSE(main_display({}).has_value());
}

}  // namespace
}  // namespace platform::capture
