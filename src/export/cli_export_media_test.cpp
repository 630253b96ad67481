// `fendra export` as a user runs it: the real program on generated projects.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "src/export/export_test_support.h"

namespace fendra::media_export {
namespace {

using testing::copy_fixture;
using testing::fendra_command;
using testing::last_line;
using testing::leftover_temporaries;
using testing::probe;
using testing::read_all;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Run {
    int exit_code = -1;
    std::string out, err;
};

Run run_fendra(fs::path const& home, std::vector<std::string> args) {
    auto out = platform::process::run(fendra_command(home, std::move(args)));
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    return {out->exit_code.value_or(-1), out->stdout_bytes, out->stderr_bytes};
}

TEST(CliExportMedia, AudioFormatsAndProjectLookup) {
    auto home = platform::fs::TempDir::create("cli-export");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path(), "P");
    fs::create_directories(home->path() / "data/app.fendra.desktop/projects");
    fs::path by_name = copy_fixture(home->path() / "data/app.fendra.desktop/projects", "Demo");

    struct Case {
        std::vector<std::string> args;
        fs::path written;
        char const* codec;
    };
    for (auto const& c : std::vector<Case>{
             {{"export", "--project", project.string(), "--format", "wav"}, project / "out/export.wav", "pcm_s16le"},
             {{"export", "--project", project.string(), "--format", "m4a"}, project / "out/export.m4a", "aac"},
             {{"export", "--project", "./P", "--format", "WAV", "--output", "again.wav"}, "./P/again.wav", "pcm_s16le"},
             {{"export", "--project", "  Demo  ", "--format", " m4a "}, by_name / "out/export.m4a", "aac"},
         }) {
        auto r = run_fendra(home->path(), c.args);
        ASSERT_EQ(r.exit_code, 0) << c.args[2] << ": " << r.err;
        EXPECT_EQ(r.out, "Exported file: " + c.written.string() + "\n");
        fs::path on_disk = c.written.is_absolute() ? c.written : home->path() / c.written;
        auto info = probe(on_disk);
        ASSERT_FALSE(info["streams"].empty()) << on_disk;
        EXPECT_EQ(info["streams"][0]["codec_name"], c.codec);
        EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 12.0, 0.05);
    }
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

TEST(CliExportMedia, RefusalsWriteNothing) {
    auto home = platform::fs::TempDir::create("cli-export-refused");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path(), "P");
    // An audio-only copy: the project document without its two video files.
    fs::path audio_only = copy_fixture(home->path(), "A");
    Json doc = Json::parse(read_all(audio_only / "project.json"));
    Json files = Json::array();
    for (auto const& f : doc["files"])
        if (f["id"] != 1 && f["id"] != 2) files.push_back(f);
    doc["files"] = files;
    std::ofstream(audio_only / "project.json") << doc.dump();
    fs::path p = project;

    auto r = run_fendra(home->path(), {"export", "--project", p.string(), "--format", "ogg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "unsupported CLI export format 'ogg'; expected one of: mp4, m4a, wav\n");
    r = run_fendra(home->path(), {"export", "--project", audio_only.string(), "--format", "mp4"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mp4 export requires at least one video track\n");

    // Track ids: "07" reads as 7, " 7" does not.
    Json ts = Json::parse(read_all(p / "ts_3_0.json"));
    ts["track"]["fileId"] = "03";
    std::ofstream(p / "ts_3_0.json") << ts.dump();
    r = run_fendra(home->path(), {"export", "--project", p.string(), "--format", "wav"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    fs::remove_all(p / "out");
    ts["track"]["fileId"] = " 3";
    std::ofstream(p / "ts_3_0.json") << ts.dump();
    r = run_fendra(home->path(), {"export", "--project", p.string(), "--format", "wav"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fmt::format("invalid fileId ' 3' in {}: invalid digit found in string\n",
                                 (p / "ts_3_0.json").string()));
    std::ofstream(p / "ts_3_0.json") << "{\"track\": [";
    r = run_fendra(home->path(), {"export", "--project", p.string(), "--format", "wav"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(fmt::format("failed to parse timeline JSON {}: ", (p / "ts_3_0.json").string())))
        << r.err;
    EXPECT_FALSE(fs::exists(p / "out"));
    EXPECT_FALSE(fs::exists(audio_only / "out"));
}

TEST(CliExportMedia, InterruptCancelsAndRemovesTemporaries) {
    auto home = platform::fs::TempDir::create("cli-export-sigint");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path(), "P");
    // A ten-minute edit: the system tone laid end to end fifty times.
    Json ts = {{"track", {{"fileId", 4}, {"streamId", 0}, {"mediaType", "audio"}, {"source", {{"path", "x"}}}}},
               {"base", Json::array()}};
    for (int i = 0; i < 50; ++i) ts["base"].push_back({{"start", i * 12000}, {"end", (i + 1) * 12000}, {"sourceOffset", 0}});
    std::ofstream(project / "ts_4_0.json") << ts.dump();
    std::ofstream(project / "previous.m4a") << "previous";
    auto child = platform::process::spawn(
        fendra_command(home->path(), {"export", "--project", project.string(), "--format", "m4a", "--output",
                                      "previous.m4a"}));
    ASSERT_TRUE(child) << child.error();
    // Interrupt once the render has begun writing.
    for (int i = 0; i < 2000 && leftover_temporaries(project).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(leftover_temporaries(project).empty());
    ::kill(child->pid(), SIGINT);
    auto out = child->wait();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 1) << out->status_text();
    EXPECT_EQ(last_line(out->stderr_bytes), "cancelled");
    EXPECT_EQ(out->stdout_bytes, "");
    EXPECT_EQ(read_all(project / "previous.m4a"), "previous");
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

}  // namespace
}  // namespace fendra::media_export
