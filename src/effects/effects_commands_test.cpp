// generate_recording_zoom_effects through the command bridge of a headless application, as the
// front end calls it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"
#include "src/commands/command_test_app.h"

namespace fendra::effects {
namespace {

using platform::shell::Answer;
using Json = nlohmann::ordered_json;

class ZoomCommand : public ::testing::Test {
protected:
    void SetUp() override {
        auto app = commands::testing::CommandTestApp::start("effects-command");
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        std::filesystem::create_directories(project() / "sources");
    }

    std::filesystem::path project() const { return m_app->root() / "project"; }
    std::string write_log(std::string const& text) const {
        auto path = project() / "sources" / "recording-interactions.v1.jsonl";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    Answer invoke(Json args) { return m_app->invoke("generate_recording_zoom_effects", std::move(args)); }

private:
    std::unique_ptr<commands::testing::CommandTestApp> m_app;
};

// A window capture away from the main display's corner (origin 1500, 200 in points at scale 2):
// a click at the window's centre at 10 s, then a text field typed into at 20 s.
constexpr char const* kWindowCaptureLog =
    R"({"height":1000,"origin_top_y":380.0,"origin_x":1500.0,"origin_y":200.0,"scale":2.0,"type":"metadata","width":1600})"
    "\n"
    R"({"button":"left","cursor_type":"arrow","interaction_type":"click","state":"down","time_ms":10000,"type":"mouse_click","x":1900.0,"y":450.0})"
    "\n"
    R"({"button":"left","state":"up","time_ms":10080,"type":"mouse_click","x":1900.0,"y":450.0})"
    "\n"
    R"({"app_name":"Notes","id":"focus-input-1","rect":{"h":100.0,"w":200.0,"x":1700.0,"y":580.0},"role":"AXTextField","time_ms":20000,"type":"focus_start"})"
    "\n"
    R"({"id":"focus-input-1","time_ms":20500,"type":"focus_active"})"
    "\n";

TEST_F(ZoomCommand, AnswersTheTimelineZoomEffects) {
    auto answer = invoke({{"recordingInteractionsPath", write_log(kWindowCaptureLog)}, {"appSessionId", "s1"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(),
              R"([{"id":"zoom-auto-0","type":"zoomEffect","start":9500,"end":11580,"params":{"amount":1.5,"mode":"auto","anchorX":0.5,"anchorY":0.5,"followMode":"bounded"}},)"
              R"({"id":"zoom-auto-1","type":"zoomEffect","start":19500,"end":22000,"params":{"amount":1.5,"mode":"auto","anchorX":0.375,"anchorY":0.5,"followMode":"static"}}])");
}

TEST_F(ZoomCommand, ClipsToTheImportedRange) {
    auto path = write_log(kWindowCaptureLog);
    auto answer = invoke({{"recordingInteractionsPath", path}, {"importStartMs", 9000}, {"maxDurationMs", 2000}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(),
              R"([{"id":"zoom-auto-0","type":"zoomEffect","start":500,"end":2000,"params":{"amount":1.5,"mode":"auto","anchorX":0.5,"anchorY":0.5,"followMode":"bounded"}}])");
    // The clip starts after the click: only the text field is left, still numbered 1.
    auto later = invoke({{"recordingInteractionsPath", path}, {"importStartMs", 15000}, {"maxDurationMs", nullptr}});
    ASSERT_TRUE(later.ok) << later.value.dump();
    ASSERT_EQ(later.value.size(), 1u);
    EXPECT_EQ(later.value[0]["id"], "zoom-auto-1");
    EXPECT_EQ(later.value[0]["start"], 4500);
}

TEST_F(ZoomCommand, BlankPathAndUnreadableLog) {
    auto blank = invoke({{"recordingInteractionsPath", "   "}});
    ASSERT_TRUE(blank.ok);
    EXPECT_EQ(blank.value, Json::array());

    auto path = (project() / "sources" / "missing.jsonl").string();
    auto missing = invoke({{"recordingInteractionsPath", " " + path + "\n"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Json("Failed to parse recording interactions jsonl at " + path));

    auto refused = invoke({{"recordingInteractionsPath", path}, {"importStartMs", -1}});
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with(
        "invalid args `importStartMs` for command `generate_recording_zoom_effects`: "))
        << refused.value.dump();
}

TEST_F(ZoomCommand, MovementFollowsTheProjectSetting) {
    // A click, then the cursor travels down and rests.
    std::string log = R"({"height":1080,"scale":1.0,"type":"metadata","width":1920})"
                      "\n"
                      R"({"button":"left","cursor_type":"arrow","interaction_type":"click","state":"down","time_ms":10000,"type":"mouse_click","x":960.0,"y":756.0})"
                      "\n"
                      R"({"button":"left","cursor_type":"arrow","interaction_type":"mouseup","state":"up","time_ms":10080,"type":"mouse_click","x":960.0,"y":756.0})"
                      "\n";
    for (auto [t, y] : {std::pair{10200, 648}, {10400, 486}, {10600, 432}, {10800, 432}})
        log += fmt::format(R"({{"cursor_type":"arrow","time_ms":{},"type":"mouse_move","x":960.0,"y":{}.0}})", t, y) + "\n";
    auto path = write_log(log);
    auto plain = invoke({{"recordingInteractionsPath", path}});
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(plain.value.size(), 1u);
    EXPECT_EQ(plain.value[0]["params"]["followMode"], "bounded");

    std::ofstream(project() / "project.json") << R"({"files":[],"zoom":{"autoZoomIncludeMovement":true}})";
    auto moved = invoke({{"recordingInteractionsPath", path}});
    ASSERT_TRUE(moved.ok);
    ASSERT_EQ(moved.value.size(), 1u);
    EXPECT_EQ(moved.value[0]["params"]["followMode"], "static");
    EXPECT_EQ(moved.value[0]["start"], 10000);
    EXPECT_EQ(moved.value[0]["end"], 13800);
    EXPECT_NEAR(moved.value[0]["params"]["anchorY"].get<double>(), 0.6, 1e-12);
}

}  // namespace
}  // namespace fendra::effects
