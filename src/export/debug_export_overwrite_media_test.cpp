// The diagnostic exports named at every kind of file a project holds, through the real
// fendra-invoke: each is refused, and no file of the project changes.
#include <gtest/gtest.h>

#include <map>

#include "src/export/export_test_support.h"

namespace fendra::media_export {
namespace {

using testing::answers;
using testing::copy_fixture;
using testing::invoke_script;
using testing::read_all;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Json speech_graph(fs::path const& project) {
    return {{"version", 1},
            {"audioTracks",
             Json::array({{{"trackKey", "3:0"}, {"muted", false},
                           {"segments", Json::array({{{"absPath", (project / "user-inputs-1.m4a").string()},
                                                      {"compStartMs", 0}, {"compEndMs", 1500}, {"sourceStartMs", 0},
                                                      {"playbackSpeed", 1.0}, {"volume", 1.0}}})}}})},
            {"videoMain", Json::array()}, {"videoCamera", Json::array()},
            {"videoMainZoomEffects", Json::array()}, {"videoMainClickIndicators", Json::array()}};
}

std::map<std::string, std::string> contents_of(fs::path const& dir) {
    std::map<std::string, std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_all(e.path());
    return out;
}

Json debug_call(char const* command, fs::path const& project, std::string const& output) {
    return {{"cmd", command},
            {"args", {{"projectPath", project.string()}, {"outputPath", output}, {"graph", speech_graph(project)}}}};
}

constexpr char kAudio[] = "previewserve_debug_export_session_audio";
constexpr char kMedia[] = "previewserve_debug_export_session_media";

TEST(DebugExportOverwriteMedia, EveryProjectFileKindIsRefusedAndUnchanged) {
    auto dir = platform::fs::TempDir::create("debug-overwrite");
    ASSERT_TRUE(dir) << dir.error();
    fs::path project = copy_fixture(dir->path());
    fs::create_directories(project / "cache");
    std::ofstream(project / "cache/thumbs.bin") << "cache";
    std::ofstream(project / "notes.txt") << "the user's own file";
    std::ofstream(project / "fendra.log") << "log line";
    std::ofstream(project / ".debug-exports.json") << R"({"version":1,"exports":[]})";
    auto const before = contents_of(project);

    // Kinds: the document, a timeline, the graph's input, another track's extract, the camera and
    // screen recordings, the microphone recording, the replacement speech, the interaction log,
    // a cache file, a log, the ledger itself, and a file no debug export wrote.
    std::vector<std::string> const outputs = {
        "project.json", "ts_3_0.json", "extract_3_0.wav", "extract_4_0.wav", "extract_2_0.mp4", "sources/camera.mp4",
        "sources/screen.mp4", "user-inputs-1.m4a", "afix/ts-afix-3-0.wav",
        "sources/recording-interactions.v1.jsonl", "cache/thumbs.bin", "fendra.log", ".debug-exports.json",
        "notes.txt",
        // The same files under other spellings.
        "./ts_3_0.json", "sources/../user-inputs-1.m4a", (project / "notes.txt").string()};
    std::vector<Json> calls;
    for (auto const* command : {kAudio, kMedia})
        for (auto const& o : outputs) calls.push_back(debug_call(command, project, o));
    auto replies = answers(invoke_script(dir->path() / "data", calls));
    ASSERT_EQ(replies.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].dump());
        ASSERT_TRUE(replies[i].contains("error")) << replies[i].dump();
        std::string const why = replies[i]["error"].get<std::string>();
        EXPECT_TRUE(why.starts_with("debug export path ")) << why;
    }
    EXPECT_EQ(contents_of(project), before);
}

TEST(DebugExportOverwriteMedia, OnlyAnEarlierDebugExportOfTheSameKindIsReplaced) {
    auto dir = platform::fs::TempDir::create("debug-again");
    ASSERT_TRUE(dir) << dir.error();
    fs::path project = copy_fixture(dir->path());
    fs::path const data = dir->path() / "data";
    auto once = [&](char const* command, std::string const& output) {
        auto replies = answers(invoke_script(data, {debug_call(command, project, output)}));
        return replies.empty() ? Json() : replies[0];
    };
    // A new name, then the same name again: the second replaces the first.
    ASSERT_TRUE(once(kAudio, "debug/a.wav").contains("ok"));
    ASSERT_TRUE(once(kAudio, "debug/a.wav").contains("ok"));
    ASSERT_TRUE(once(kMedia, "debug/b.wav").contains("ok"));
    ASSERT_TRUE(once(kMedia, "debug/b.wav").contains("ok"));
    std::string const audio_bytes = read_all(project / "debug/a.wav");
    std::string const media_bytes = read_all(project / "debug/b.wav");
    // Another kind's export is not this kind's to replace.
    EXPECT_EQ(once(kMedia, "debug/a.wav")["error"],
              fmt::format("debug export path {} already holds a file that no earlier debug media export wrote; "
                          "choose a new name",
                          (project / "debug/a.wav").string()));
    EXPECT_TRUE(once(kAudio, "debug/b.wav").contains("error"));
    // Once something else has been written there, it is no longer the export's.
    std::ofstream(project / "debug/a.wav", std::ios::app) << "x";
    EXPECT_TRUE(once(kAudio, "debug/a.wav").contains("error"));
    EXPECT_EQ(read_all(project / "debug/a.wav"), audio_bytes + "x");
    EXPECT_EQ(read_all(project / "debug/b.wav"), media_bytes);
    // Exported files get the permission bits of a new file, as every export does.
    mode_t const mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(static_cast<unsigned>(fs::status(project / "debug/b.wav").permissions()), 0666u & ~mask);
}

}  // namespace
}  // namespace fendra::media_export
