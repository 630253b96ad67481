#include "src/export/export_job.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "src/commands/command_test_app.h"

namespace fendra::media_export {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

// Requests the job refuses before its first event, writing nothing.
TEST(ExportJobRefusals, BeforeAnyEvent) {
    std::mutex mutex;
    std::vector<std::string> events;
    auto app = commands::testing::CommandTestApp::start(
        "export-refusals",
        {.setup = [](platform::shell::App& a) -> platform::Result<void> {
             a.manage(std::make_shared<previewserve::PreviewServeState>());
             return {};
         },
         .on_event = [&](platform::shell::EmittedEvent const& e) {
             std::lock_guard lock(mutex);
             if (e.name.starts_with("export:")) events.push_back(e.name);
         }});
    ASSERT_TRUE(app) << app.error();
    fs::path project = (*app)->root() / "project";
    fs::create_directories(project / "out");
    std::ofstream(project / "project.json") << "{\"files\":[]}";
    std::ofstream(project / "voice.wav") << "RIFF";
    Json empty = {{"version", 1},           {"audioTracks", Json::array()},          {"videoMain", Json::array()},
                  {"videoCamera", Json::array()}, {"videoMainZoomEffects", Json::array()},
                  {"videoMainClickIndicators", Json::array()}};
    Json one = empty;
    one["audioTracks"] = Json::array({{{"trackKey", "1:0"}, {"muted", false},
                                       {"segments", Json::array({{{"absPath", (project / "voice.wav").string()},
                                                                  {"compStartMs", 0}, {"compEndMs", 1000},
                                                                  {"sourceStartMs", 0}, {"playbackSpeed", 1},
                                                                  {"volume", 1}}})}}});
    struct Case {
        Json graph;
        std::optional<std::string> output;
        std::string error;
    };
    for (auto const& c : std::vector<Case>{
             {empty, std::nullopt, "nothing to export: the edit is empty"},
             {one, "out", fmt::format("export output {} is a directory", (project / "out").string())},
             {one, "voice.wav", fmt::format("export output {} is one of the export's sources", (project / "voice.wav").string())},
             {one, "project.json",
              fmt::format("export output {} is one of the export's sources", (project / "project.json").string())},
             {one, "C:\\out\\a.wav", ""},  // a name inside the project here: accepted (and fails later on the bad source)
         }) {
        Json request = {{"projectPath", project.string()}, {"graph", c.graph}, {"jobId", "refused"},
                        {"totalDurationMs", 0}};
        if (c.output) request["outputPath"] = *c.output;
        events.clear();
        auto answer = (*app)->invoke("export_media", Json{{"previewserveRequest", request}});
        ASSERT_FALSE(answer.ok);
        if (c.error.empty()) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(events.empty()) << answer.value.dump();
            EXPECT_FALSE(fs::exists(fs::current_path() / "C:\\out\\a.wav"));
            continue;
        }
        EXPECT_EQ(answer.value, c.error);
        std::lock_guard lock(mutex);
        EXPECT_TRUE(events.empty()) << c.error;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(project / "out"), fs::directory_iterator()), 0);
    EXPECT_EQ((*app)->invoke("export_media", Json::object()).value, "previewserveRequest is required");
    EXPECT_EQ((*app)->invoke("export_media", Json{{"previewserveRequest", nullptr}}).value,
              "previewserveRequest is required");
}

}  // namespace
}  // namespace fendra::media_export
