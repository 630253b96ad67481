// cmake/suite_tests.cmake registers an instrumented test binary's tests with CTest, one process per
// suite but for the real-time tests (one each, for their rerun) and the window and slow tests, and
// leaves out the tests the instrumented run does not run. Run here on this very binary, its
// registration must run every other test exactly once, each under its suite's label.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform {
namespace {

struct Registered {
    std::string filter;
    std::string label;
};

// The text between `open` and the next `close` after `from`, or "" without one.
std::string between(std::string const& line, std::string const& open, std::string const& close,
                    std::size_t from = 0) {
    auto start = line.find(open, from);
    if (start == std::string::npos) return "";
    start += open.size();
    auto end = line.find(close, start);
    return end == std::string::npos ? "" : line.substr(start, end - start);
}

std::map<std::string, Registered> read_registration(std::filesystem::path const& file) {
    std::map<std::string, Registered> tests;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto const name = between(line, "[=[", "]=]");
        if (line.starts_with("add_test(")) {
            tests[name].filter = between(line, "--gtest_filter=", " ");
            if (tests[name].filter.empty()) tests[name].filter = between(line, "--gtest_filter=", ")");
        } else if (line.starts_with("set_tests_properties(") && line.find(" LABELS ") != std::string::npos) {
            auto label = between(line + " ", " LABELS ", " ");
            if (label.ends_with(")")) label.pop_back();
            tests[name].label = label;
        }
    }
    return tests;
}

std::string label_of(std::string const& suite) {
    for (auto const& [ending, label] : {std::pair{"Media", "media"}, {"Gui", "gui"}, {"Slow", "slow"}}) {
        if (suite.ends_with(ending)) return label;
    }
    return "unit";
}

TEST(SuiteRegistration, EveryTestOfThisBinaryRunsOnceUnderItsLabel) {
    // Every test of this binary by suite, as GoogleTest lists them.
    std::map<std::string, std::vector<std::string>> suites;
    auto const& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        auto const& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            suites[suite.name()].push_back(suite.GetTestInfo(j)->name());
        }
    }
    ASSERT_TRUE(suites.contains("Process"));
    ASSERT_TRUE(suites.contains("AudioCaptureMedia"));
    ASSERT_TRUE(suites.contains("Result"));

    auto dir = fs::TempDir::create("suite-registration");
    ASSERT_TRUE(dir);
    auto const file = dir->path() / "registered.cmake";
    auto const self = std::filesystem::read_symlink("/proc/self/exe").string();
    // One real-time test of a suite whose others share a process, a whole real-time suite (so it
    // has no suite process at all), and tests left out by name and by a pattern.
    std::string const realtime = "Process.CancelKillsASleepingChildQuickly:AudioCaptureMedia.*";
    std::string const left_out = "*VerifyAbortsWithCondition*:*DeathTest*";
    auto out = process::run({"/usr/bin/cmake",
                             {"-DTEST_EXECUTABLE=" + self, "-DCTEST_FILE=" + file.string(),
                              "-DWORKING_DIR=" + dir->path().string(), "-DSUITE_TIMEOUT=1800",
                              "-DREALTIME=" + realtime, "-DLEFT_OUT=" + left_out, "-P",
                              std::string(FENDRA_SOURCE_DIR) + "/cmake/suite_tests.cmake"}});
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->exit_code, 0) << out->stdout_bytes << out->stderr_bytes;
    auto const registered = read_registration(file);
    ASSERT_FALSE(registered.empty());

    // How many registered processes run each test, and under which label.
    std::map<std::string, int> runs;
    std::map<std::string, std::string> labels;
    std::string const binary = std::filesystem::path(self).filename().string();
    for (auto const& [name, test] : registered) {
        auto const star = test.filter.find(".*");
        if (star == std::string::npos) {
            EXPECT_EQ(name, test.filter);
            ++runs[test.filter];
            labels[test.filter] = test.label;
            continue;
        }
        auto const suite = test.filter.substr(0, star);
        EXPECT_EQ(name, suite + ".* (" + binary + ")");
        EXPECT_TRUE(suites.contains(suite)) << test.filter;
        std::vector<std::string> minus;
        if (test.filter.size() > star + 2) {
            ASSERT_EQ(test.filter[star + 2], '-') << test.filter;
            std::stringstream names(test.filter.substr(star + 3));
            for (std::string each; std::getline(names, each, ':');) minus.push_back(each);
        }
        for (auto const& each : suites[suite]) {
            auto const full = suite + "." + each;
            if (std::find(minus.begin(), minus.end(), full) != minus.end()) continue;
            ++runs[full];
            labels[full] = test.label;
        }
    }

    for (auto const& [suite, tests] : suites) {
        for (auto const& each : tests) {
            auto const full = suite + "." + each;
            bool const left = each == "VerifyAbortsWithCondition" || full.find("DeathTest") != std::string::npos;
            bool const alone = suite == "AudioCaptureMedia" || full == "Process.CancelKillsASleepingChildQuickly";
            if (left) {
                EXPECT_EQ(runs[full], 0) << full;
                continue;
            }
            EXPECT_EQ(runs[full], 1) << full;
            EXPECT_EQ(labels[full], label_of(suite) + (alone ? "-realtime" : "")) << full;
            // A real-time, window or slow test is a process of its own, named as the test.
            auto const label = label_of(suite);
            if (alone || label == "gui" || label == "slow") {
                EXPECT_TRUE(registered.contains(full)) << full;
            }
        }
    }
    EXPECT_FALSE(registered.contains("AudioCaptureMedia.* (" + binary + ")"));
    EXPECT_TRUE(registered.contains("Process.* (" + binary + ")"));
}

}  // namespace
}  // namespace platform
