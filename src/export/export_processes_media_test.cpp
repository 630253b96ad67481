// Exports from several processes at once, and exports that die: the real `fendra` and
// `fendra-invoke` binaries on one project and one app-data folder.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "src/export/export_test_support.h"

namespace fendra::media_export {
namespace {

using testing::copy_fixture;
using testing::fendra_command;
using testing::invoke_binary;
using testing::last_line;
using testing::leftover_temporaries;
using testing::probe;
using testing::read_all;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Waits (generous deadline) until `ready` holds; false when it never did.
template <typename F>
bool wait_for(F ready) {
    for (int i = 0; i < 120000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Once the first export holds the output's lock, the second one starts: the overlap every
// user meets who runs an export while the app's own is still writing.
bool lock_held(fs::path const& output) {
    fs::path lock = output.parent_path() / ("." + output.filename().string() + ".export-lock");
    std::error_code ec;
    return fs::exists(lock, ec) && fs::file_size(lock, ec) > 0;
}

void expect_whole_mp4(fs::path const& file, double seconds) {
    auto info = probe(file);
    bool video = false, audio = false;
    for (auto const& s : info["streams"]) {
        video = video || s["codec_type"] == "video";
        audio = audio || s["codec_type"] == "audio";
    }
    EXPECT_TRUE(video && audio) << file;
    ASSERT_TRUE(info["format"].contains("duration")) << file;
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), seconds, 0.1) << file;
}

TEST(ExportProcessesMedia, TwoCommandLineExportsToOneOutput) {
    auto home = platform::fs::TempDir::create("export-two-cli");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path(), "P");
    fs::path const output = project / "out/export.mp4";
    std::vector<std::string> const args = {"export", "--project", project.string(), "--format", "mp4"};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto first = platform::process::spawn(fendra_command(home->path(), args));
        ASSERT_TRUE(first) << first.error();
        pid_t const first_pid = first->pid();
        ASSERT_TRUE(wait_for([&] { return lock_held(output); }));
        auto second = platform::process::run(fendra_command(home->path(), args));
        auto done = first->wait();
        ASSERT_TRUE(second && done);
        EXPECT_EQ(done->exit_code, 0) << done->stderr_bytes;
        EXPECT_EQ(done->stdout_bytes, "Exported file: " + output.string() + "\n");
        // The microphone is found as the app finds it (the recording's user-inputs file), so the
        // camera bubble's bars follow it.
        EXPECT_EQ(done->stderr_bytes.find("no microphone audio track found"), std::string::npos) << done->stderr_bytes;
        // The second either waited for nothing (the first had finished) or was refused at once,
        // naming the running export; it never answers success on a broken file.
        if (second->exit_code == 0) {
            EXPECT_EQ(second->stdout_bytes, "Exported file: " + output.string() + "\n");
        } else {
            EXPECT_EQ(second->exit_code, 1);
            EXPECT_EQ(second->stdout_bytes, "");
            EXPECT_TRUE(last_line(second->stderr_bytes)
                            .starts_with(fmt::format("an export to {} is already running (process {}, job cli-export-",
                                                     output.string(), first_pid)))
                << second->stderr_bytes;
        }
        expect_whole_mp4(output, 12.0);
    }
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(project / "out/.export.mp4.export-lock"));
}

TEST(ExportProcessesMedia, TwoInvokeProcessesOnOneAppDataFolder) {
    auto home = platform::fs::TempDir::create("export-two-invoke");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path(), "P");
    fs::path const output = project / "out/export.m4a";
    // A four-minute edit, so the first export still runs when the second arrives (its start-up and
    // refusal take a second or two; the edit several times that, instrumented and under load too).
    Json segments = Json::array();
    for (int i = 0; i < 20; ++i)
        segments.push_back({{"absPath", (project / "sources/system-audio.m4a").string()}, {"compStartMs", i * 12000},
                            {"compEndMs", (i + 1) * 12000}, {"sourceStartMs", 0}, {"playbackSpeed", 1.0},
                            {"volume", 1.0}});
    Json graph = {{"version", 1},
                  {"audioTracks", Json::array({{{"trackKey", "4:0"}, {"muted", false}, {"segments", segments}}})},
                  {"videoMain", Json::array()}, {"videoCamera", Json::array()},
                  {"videoMainZoomEffects", Json::array()}, {"videoMainClickIndicators", Json::array()}};
    auto call = [&](std::string const& job) {
        Json request = {{"projectPath", project.string()}, {"graph", graph}, {"jobId", job}, {"totalDurationMs", 0},
                        {"settings",
                         {{"audioOnly", true}, {"container", "m4a"},
                          {"audio", {{"codec", "aac"}, {"sampleRate", 48000}, {"channels", 2}, {"channelLayout", "stereo"}}}}}};
        return Json{{"cmd", "export_media"}, {"args", {{"previewserveRequest", request}}}}.dump() + "\n";
    };
    // The script comes from a file: a spawned child's standard input is fed only while it is
    // waited for, and the first one must run while the second is started.
    auto invoke = [&](std::string const& job) {
        fs::path script = home->path() / (job + ".jsonl");
        std::ofstream(script) << call(job);
        return platform::process::Command{
            .program = "/bin/sh",
            .args = {"-c", fmt::format("exec '{}' --app-data '{}' --timeout 300 < '{}'", invoke_binary(),
                                       (home->path() / "data").string(), script.string())}};
    };
    auto first = platform::process::spawn(invoke("first"));
    ASSERT_TRUE(first) << first.error();
    pid_t const first_pid = first->pid();
    ASSERT_TRUE(wait_for([&] { return lock_held(output); }));
    auto second = platform::process::run(invoke("second"));
    auto done = first->wait();
    ASSERT_TRUE(second && done);
    auto answer_of = [](std::string const& out) {
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            Json j = Json::parse(line);
            if (!j.contains("event")) return j;
        }
        return Json();
    };
    Json a = answer_of(done->stdout_bytes), b = answer_of(second->stdout_bytes);
    ASSERT_TRUE(a.contains("ok")) << a.dump() << done->stderr_bytes;
    ASSERT_TRUE(b.contains("error")) << b.dump();
    EXPECT_EQ(b["error"], fmt::format("an export to {} is already running (process {}, job first)", output.string(),
                                      first_pid));
    auto info = probe(output);
    ASSERT_FALSE(info["streams"].empty());
    EXPECT_EQ(info["streams"][0]["codec_name"], "aac");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 240.0, 0.1);
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

// A killed export leaves its temporaries; the next export beside them sweeps those of dead
// processes, and an earlier good output stays as it was.
TEST(ExportProcessesMedia, KilledExportsTemporariesAreSweptAndTheOutputKept) {
    auto home = platform::fs::TempDir::create("export-killed");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path(), "P");
    fs::create_directories(project / "out");
    std::ofstream(project / "out/export.mp4") << "earlier";
    auto child = platform::process::spawn(
        fendra_command(home->path(), {"export", "--project", project.string(), "--format", "mp4"}));
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(wait_for([&] {
        for (auto const& e : fs::directory_iterator(project / "out"))
            if (e.path().filename().string().find(".previewserve-video.") != std::string::npos &&
                fs::file_size(e.path()) > 0)
                return true;
        return false;
    }));
    ::kill(child->pid(), SIGKILL);
    auto out = child->wait();
    ASSERT_TRUE(out);
    EXPECT_FALSE(leftover_temporaries(project / "out").empty());
    EXPECT_EQ(read_all(project / "out/export.mp4"), "earlier");

    auto again = platform::process::run(
        fendra_command(home->path(), {"export", "--project", project.string(), "--format", "wav"}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exit_code, 0) << again->stderr_bytes;
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
    EXPECT_EQ(read_all(project / "out/export.mp4"), "earlier");
}

}  // namespace
}  // namespace fendra::media_export
