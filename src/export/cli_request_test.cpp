#include "src/export/cli_request.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/fs/temp_dir.h"

namespace fendra::media_export {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

fs::path testdata() { return fs::path(FENDRA_SOURCE_DIR) / "src/export/testdata"; }

std::string read_request_bytes(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The request as JSON with the project folder and the clock taken out.
std::string masked(PreviewServeExportRequest const& r, std::string const& project) {
    std::string text = platform::json::to_json(r).dump(2);
    std::string out;
    for (std::size_t at = 0;;) {
        auto hit = text.find(project, at);
        out += text.substr(at, hit == std::string::npos ? std::string::npos : hit - at);
        if (hit == std::string::npos) break;
        out += "$PROJECT";
        at = hit + project.size();
    }
    return std::regex_replace(out, std::regex("cli-export-[0-9]+"), "cli-export-<ms>") + "\n";
}

TEST(CliExportRequest, ProjectFolderGivesTheCheckedInRequest) {
    std::string const project = (testdata() / "cli_project").string();
    auto r = build_previewserve_export_request("  " + project + " ", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    std::string const got = masked(*r, project);
    fs::path const golden = testdata() / "cli_request_mp4.json";
    if (std::getenv("FENDRA_UPDATE_GOLDEN")) std::ofstream(golden) << got;
    EXPECT_EQ(got, read_request_bytes(golden));
}

// A small project written on the spot: one audio stream (file 1) and, when asked, one video stream
// (file 2), with the given timeline texts.
struct MiniProject {
    platform::fs::TempDir dir;
    fs::path path() const { return dir.path(); }
    void write(std::string const& name, std::string const& text) const { std::ofstream(dir.path() / name) << text; }
};

MiniProject mini(bool video, std::string const& video_size = R"("width":1280,"height":720,"fps":"0/0")") {
    auto dir = platform::fs::TempDir::create("cli-request");
    EXPECT_TRUE(dir) << dir.error();
    MiniProject p{std::move(*dir)};
    std::string audio = R"({"id":1,"probed":true,"info":{"duration":3000,"size":1,"bitRate":"0","formatName":"wav",)"
                        R"("streams":[{"id":0,"streamType":"audio","codecName":"pcm","width":null,"height":null,)"
                        R"("fps":null,"pixelFormat":null,"sampleRate":"48000","channels":2,"channelLayout":"stereo",)"
                        R"("audioExtract":{"sampleRate":48000,"filePath":"a.wav"},"language":null,"default":true,)"
                        R"("forced":false}]},"filePath":"a.wav","removed":false})";
    std::string v = R"({"id":2,"probed":true,"info":{"duration":3000,"size":1,"bitRate":"0","formatName":"mov",)"
                    R"("streams":[{"id":0,"streamType":"video","codecName":"h264",)" +
                    video_size +
                    R"(,"pixelFormat":null,"sampleRate":null,"channels":null,"channelLayout":null,)"
                    R"("videoExtract":{"width":2,"height":2,"fps":"30","filePath":"v.mp4"},"language":null,)"
                    R"("default":true,"forced":false}]},"filePath":"v.mov","removed":false})";
    p.write("project.json", "{\"files\":[" + audio + (video ? "," + v : "") + "]}");
    return p;
}

struct ErrorCase {
    char const* name;
    bool video;
    char const* timeline;  // ts_1_0.json, or empty for none
    std::optional<std::string> format;
    char const* error;  // with {} for the project folder
};

void PrintTo(ErrorCase const& c, std::ostream* os) { *os << c.name; }

class CliExportRequestErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CliExportRequestErrors, Table) {
    auto const& c = GetParam();
    auto p = mini(c.video);
    if (*c.timeline) p.write("ts_1_0.json", c.timeline);
    auto r = build_previewserve_export_request(p.path().string(), std::nullopt, c.format);
    ASSERT_FALSE(r);
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, p.path().string());
    EXPECT_EQ(r.error(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, CliExportRequestErrors,
    ::testing::Values(
        ErrorCase{"unknown_format", true, "", " FLAC ", "unsupported CLI export format 'FLAC'; expected one of: mp4, m4a, wav"},
        ErrorCase{"mp4_without_video", false, "", "mp4", "mp4 export requires at least one video track"},
        ErrorCase{"id_with_blank",
                  false, R"({"track":{"fileId":" 7","streamId":0,"mediaType":"audio","source":{"path":"a.wav"}}})", "wav",
                  "invalid fileId ' 7' in {}/ts_1_0.json: invalid digit found in string"},
        ErrorCase{"id_fraction",
                  false, R"({"track":{"fileId":7.5,"streamId":0,"mediaType":"audio","source":{"path":"a.wav"}}})", "wav",
                  "invalid fileId '7.5' in {}/ts_1_0.json"},
        ErrorCase{"timeline_unparsable", false, R"({"track":)", "wav",
                  "failed to parse timeline JSON {}/ts_1_0.json: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 9"},
        ErrorCase{"timeline_repeated_key",
                  false, R"({"track":{"fileId":1,"streamId":0,"mediaType":"audio","source":{"path":"a"}},"base":[],"base":[]})",
                  "wav", "failed to parse timeline JSON {}/ts_1_0.json: duplicate field `base` at line 1 column 93"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(CliExportRequestErrors, EmptyProjectAndMissingDocument) {
    EXPECT_EQ(build_previewserve_export_request("  ", std::nullopt, std::nullopt).error(), "project path cannot be empty");
    auto r = build_previewserve_export_request("/nonexistent/project", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to read project.json: ")) << r.error();
}

TEST(CliExportRequestErrors, ReferenceStreamWithoutWidth) {
    auto p = mini(true, R"("width":null,"height":720,"fps":"30")");
    auto r = build_previewserve_export_request(p.path().string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing source width for video track 2:0");
}

TEST(CliExportRequest, FormatsAndDefaults) {
    auto audio_only = mini(false);
    auto m4a = build_previewserve_export_request(audio_only.path().string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(m4a) << m4a.error();
    EXPECT_EQ(m4a->output_path, "out/export.m4a");
    ASSERT_TRUE(m4a->settings);
    EXPECT_EQ(m4a->settings->container, "m4a");
    EXPECT_EQ(m4a->settings->audio.bitrate_kbps, 192u);
    EXPECT_TRUE(m4a->job_id.starts_with("cli-export-"));
    ASSERT_EQ(m4a->graph.audio_tracks.size(), 1u);
    // No timeline file: the stream whole, from its extract.
    EXPECT_EQ(m4a->graph.audio_tracks[0].segments,
              (std::vector<previewserve::graph::PreviewServeAudioSegmentV1>{
                  {(audio_only.path() / "a.wav").string(), 0, 3000, 0, 1.0f, 1.0f}}));
    EXPECT_EQ(m4a->total_duration_ms, 3000u);
    EXPECT_FALSE(m4a->camera_overlay);

    auto wav = build_previewserve_export_request(audio_only.path().string(), std::string("mine.wav"), " WAV ");
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->output_path, "mine.wav");
    EXPECT_EQ(wav->settings->container, "wav");
    EXPECT_EQ(wav->settings->audio.bit_depth, 16u);
    EXPECT_FALSE(wav->settings->audio.bitrate_kbps);

    // "0/0" reads as 30 frames per second; the video track is the reference.
    auto with_video = mini(true);
    auto mp4 = build_previewserve_export_request(with_video.path().string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(mp4) << mp4.error();
    ASSERT_TRUE(mp4->settings && mp4->settings->video);
    EXPECT_EQ(mp4->settings->video->fps, 30.0);
    EXPECT_EQ(mp4->settings->video->width, 1280u);
    EXPECT_EQ(mp4->output_path, "out/export.mp4");
}

TEST(CliExportRequest, TrackIdsAndMutedTexts) {
    struct IdCase {
        Json value;
        std::optional<std::int32_t> id;
    };
    for (auto const& c : {IdCase{"07", 7}, IdCase{7, 7}, IdCase{"-3", -3}, IdCase{" 7", std::nullopt},
                          IdCase{7.5, std::nullopt}, IdCase{"7 ", std::nullopt}, IdCase{"", std::nullopt},
                          IdCase{4294967296LL, std::nullopt}, IdCase{"99999999999", std::nullopt},
                          IdCase{nullptr, std::nullopt}}) {
        auto r = parse_timeline_track_id(c.value, "fileId", "t.json");
        EXPECT_EQ(r.has_value(), c.id.has_value()) << c.value.dump();
        if (r && c.id) EXPECT_EQ(*r, *c.id);
    }
    EXPECT_EQ(parse_timeline_track_id("99999999999", "fileId", "t.json").error(),
              "invalid fileId '99999999999' in t.json: number too large to fit in target type");
    for (auto const& [value, muted] : std::vector<std::pair<Json, bool>>{
             {true, true}, {1, true}, {" Yes ", true}, {"ON", true}, {"true", true}, {"1", true}, {false, false},
             {0, false}, {Json::parse("1.0"), false}, {"2", false}, {nullptr, false}, {Json::array({1}), false},
             {Json::object(), false}})
        EXPECT_EQ(timeline_muted(value), muted) << value.dump();
}

}  // namespace
}  // namespace fendra::media_export
