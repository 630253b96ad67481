#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/shell/gtk/test_display.h"
#include "src/app/app_config.h"
#include "src/app/desktop_backend.h"

namespace fendra_lib {
namespace {

using namespace std::chrono_literals;

TEST(DesktopBackend, CommandLineRunsShowNoWindow) {
    auto config = embedded_app_config();
    struct Case { char const* name; std::vector<std::string> args; bool command_line; };
    Case cases[] = {
        {"plain_launch", {"fendra"}, false},
        {"verbose_only", {"fendra", "-v"}, false},
        {"deep_link", {"fendra", "fendra://open?x=1"}, false},
        {"help", {"fendra", "--help"}, true},
        {"version", {"fendra", "-V"}, true},
        {"export", {"fendra", "export", "--project", "p"}, true},
        {"transcribe_help", {"fendra", "transcribe", "-h"}, true},
        {"refused_option", {"fendra", "--nope"}, true},
    };
    for (auto const& c : cases) EXPECT_EQ(is_command_line_run(config, c.args), c.command_line) << c.name;
}

std::string tool(std::string program, std::vector<std::string> args) {
    auto out = platform::process::run({.program = std::move(program), .args = std::move(args)});
    if (!out) return "error: " + out.error();
    auto text = out->stdout_bytes;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The labels of the visible "Fendra" windows, read from their window role.
std::vector<std::string> window_labels(std::string const& ids) {
    std::vector<std::string> labels;
    std::regex role(R"rx(WM_WINDOW_ROLE\(STRING\) = "([^"]*)")rx");
    for (auto const& id : lines(ids)) {
        std::smatch m;
        auto text = tool("xprop", {"-id", id, "WM_WINDOW_ROLE"});
        if (std::regex_search(text, m, role)) labels.push_back(m[1]);
    }
    return labels;
}

// Waits (bounded) until a visible window count reaches n; the X server has no event to await
// from outside the application.
std::string wait_for_windows(std::size_t n) {
    std::string ids;
    for (int i = 0; i < 200; ++i) {
        ids = tool("xdotool", {"search", "--onlyvisible", "--name", "^Fendra$"});
        if (lines(ids).size() == n) return ids;
        std::this_thread::sleep_for(50ms);
    }
    return ids;
}

TEST(DesktopGui, TheApplicationOpensItsWindowOpensMoreFromTheMenuAndReopensOnASecondLaunch) {
    auto display = platform::shell::testing::TestDisplay::ensure();
    ASSERT_TRUE(display) << display.error();
    auto dir = platform::fs::TempDir::create("desktop-gui");
    ASSERT_TRUE(dir);
    auto runtime = dir->path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    platform::process::Command launch{
        .program = std::string(FENDRA_BUILD_DIR) + "/src/app/fendra",
        .env = {{"XDG_DATA_HOME", (dir->path() / "data").string()},
                {"XDG_CONFIG_HOME", (dir->path() / "config").string()},
                {"XDG_RUNTIME_DIR", runtime.string()}}};
    auto first = platform::process::spawn(launch);
    ASSERT_TRUE(first) << first.error();

    auto ids = wait_for_windows(1);
    ASSERT_EQ(lines(ids).size(), 1u) << "the main window never appeared";
    auto main_id = lines(ids)[0];
    EXPECT_EQ(window_labels(ids), std::vector<std::string>{"main"});
    auto geometry = tool("xwininfo", {"-id", main_id});
    EXPECT_NE(geometry.find("Width: 800"), std::string::npos) << geometry;

    // The page of the build without a front end says so; wait until it is drawn.
    auto shot = std::filesystem::path(FENDRA_BUILD_DIR) / "test-artifacts" / "fendra-main-window.png";
    std::filesystem::create_directories(shot.parent_path());
    std::string deviation;
    for (int i = 0; i < 100; ++i) {
        tool("import", {"-window", main_id, shot.string()});
        deviation = tool("convert", {shot.string(), "-crop", "800x200+0+40", "-format", "%[fx:standard_deviation]", "info:"});
        if (!deviation.empty() && std::atof(deviation.c_str()) > 0.02) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(std::atof(deviation.c_str()), 0.02) << "the page never drew anything";

    tool("xdotool", {"windowfocus", "--sync", main_id});
    tool("xdotool", {"key", "--clearmodifiers", "ctrl+n"});
    ids = wait_for_windows(2);
    auto labels = window_labels(ids);
    ASSERT_EQ(labels.size(), 2u) << "New Window opened nothing";
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels[0], "main");
    EXPECT_TRUE(std::regex_match(labels[1], std::regex(R"(main-\d{13}-1)"))) << labels[1];

    // Close every window with the menu's Close Window; the process lives on.
    for (auto const& id : lines(ids)) {
        tool("xdotool", {"windowfocus", "--sync", id});
        tool("xdotool", {"key", "--clearmodifiers", "ctrl+w"});
    }
    EXPECT_TRUE(lines(wait_for_windows(0)).empty());

    auto second = platform::process::run(launch);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exit_code, 0) << second->stderr_bytes;
    ids = wait_for_windows(1);
    labels = window_labels(ids);
    ASSERT_EQ(labels.size(), 1u) << "the second launch did not reopen the first";
    EXPECT_TRUE(std::regex_match(labels[0], std::regex(R"(main-\d{13}-2)"))) << labels[0];

    tool("xdotool", {"windowfocus", "--sync", lines(ids)[0]});
    tool("xdotool", {"key", "--clearmodifiers", "ctrl+q"});
    auto ended = first->wait();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->exit_code, 0) << ended->stderr_bytes;
}

}  // namespace
}  // namespace fendra_lib
