// The click-to-pick dialog driven by xdotool under a private Xvfb.
#include "platform/capture/picker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/capture/testing/capture_peers.h"

namespace platform::capture {
namespace {

using testing::PatternClient;
using testing::XvfbServer;

void xdotool(std::vector<std::string> args) {
    auto out = process::run({"xdotool", std::move(args)});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
}

// Starts a pick and clicks (or presses a key) once the grab is in place.
Result<PickResult> pick_with(PickOptions options, std::vector<std::string> action) {
    auto pick = std::async(std::launch::async, [options] { return pick_screen_source(options); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdotool(std::move(action));
    return pick.get();
}

TEST(PickerGui, PicksTheClickedMonitorOrWindowAndSkipsOurs) {
    auto x = XvfbServer::start(1200, 400);
    ASSERT_TRUE(x) << x.error();
    ASSERT_TRUE(testing::set_monitors({{"one", {0, 0, 600, 400}, true}, {"two", {600, 0, 600, 400}, false}}));
    auto theirs = PatternClient::start({.rect = {650, 50, 300, 300}, .animate = false, .title = "theirs", .pid = 1});
    auto ours = PatternClient::start(
        {.rect = {700, 100, 100, 100}, .animate = false, .title = "ours", .pid = static_cast<long>(::getpid())});
    ASSERT_TRUE(theirs && ours);

    xdotool({"mousemove", "800", "200"});
    auto display = pick_with({.mode = PickMode::Display}, {"click", "1"});
    ASSERT_TRUE(display) << display.error();
    ASSERT_TRUE(display->display);
    EXPECT_EQ(display->display->name, "two");

    auto window = pick_with({.mode = PickMode::Window}, {"mousemove", "--sync", "720", "120", "click", "1"});
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(window->window);
    EXPECT_EQ(window->window->title, "theirs");
    EXPECT_EQ(window->window->id, (*theirs)->window());
    EXPECT_EQ(window->window->rect.x, 650);

    auto own = pick_with({.mode = PickMode::Window, .include_own_windows = true}, {"click", "1"});
    ASSERT_TRUE(own && own->window);
    EXPECT_EQ(own->window->title, "ours");
}

TEST(PickerGui, EscapeAndTimeoutCancel) {
    auto x = XvfbServer::start(320, 240);
    ASSERT_TRUE(x) << x.error();
    auto escaped = pick_with({.mode = PickMode::Window}, {"key", "Escape"});
    ASSERT_TRUE(escaped) << escaped.error();
    EXPECT_TRUE(escaped->cancelled);
    auto timed = pick_screen_source({.mode = PickMode::Display, .timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(timed) << timed.error();
    EXPECT_TRUE(timed->cancelled);
    EXPECT_FALSE(timed->display);
}

}  // namespace
}  // namespace platform::capture
