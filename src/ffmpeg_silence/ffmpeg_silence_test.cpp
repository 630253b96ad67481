#include "src/ffmpeg_silence/ffmpeg_silence.h"

#include <fstream>

#include <gtest/gtest.h>

#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"

namespace fendra::ffmpeg_silence {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

std::string regions(std::vector<SilenceRegion> const& r) { return platform::json::to_json(r).dump(); }

TEST(FfmpegSilence, FilterTextsAndDecimals) {
    EXPECT_EQ(silencedetect_filter(-20.0, 2.0), "silencedetect=noise=-20dB:d=2");
    EXPECT_EQ(silencedetect_filter(-35.5, 0.75), "silencedetect=noise=-35.5dB:d=0.75");
    EXPECT_EQ(silencedetect_filter(6, 0), "silencedetect=noise=6dB:d=0");
    EXPECT_EQ(format_decimal(0.1), "0.1");
    EXPECT_EQ(format_decimal(1e-7), "0.0000001");
    EXPECT_EQ(format_decimal(1e21), "1000000000000000000000");
    EXPECT_EQ(format_decimal(123456.125), "123456.125");
}

TEST(FfmpegSilence, MarkerValues) {
    struct Case {
        char const* line;
        char const* marker;
        std::optional<double> value;
    };
    std::vector<Case> cases = {
        {"[silencedetect @ 0x55] silence_start: 10.5", "silence_start:", 10.5},
        {"[silencedetect @ 0x55] silence_end: 12.25 | silence_duration: 1.75", "silence_end:", 12.25},
        {"silence_start:   -0.01  ", "silence_start:", -0.01},
        {"silence_start: 1e1", "silence_start:", 10.0},
        {"silence_start:", "silence_start:", std::nullopt},
        {"silence_start: abc", "silence_start:", std::nullopt},
        {"silence_start: 1.5x", "silence_start:", std::nullopt},
        {"nothing here", "silence_end:", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_marker_value(c.line, c.marker), c.value);
    }
}

TEST(FfmpegSilence, MarkerLogToRegions) {
    struct Case {
        char const* log;
        uint64_t total;
        char const* regions;
    };
    std::vector<Case> cases = {
        {"silence_start: 10.5\nsilence_end: 12.25 | silence_duration: 1.75\n", 20000, R"([{"start_ms":10500,"end_ms":12250}])"},
        {"silence_start: 3\r\n", 5000, R"([{"start_ms":3000,"end_ms":5000}])"},
        {"silence_end: 2 | d\n", 5000, R"([{"start_ms":0,"end_ms":2000}])"},
        {"silence_start: -0.01\nsilence_end: 1\n", 5000, R"([{"start_ms":0,"end_ms":1000}])"},
        {"silence_start: 1.0\nsilence_end: 1.0004\n", 5000, "[]"},
        {"silence_start: 4\nsilence_end: 9\n", 6000, R"([{"start_ms":4000,"end_ms":6000}])"},
        {"silence_start: 1\nsilence_end: 2\n", 0, "[]"},
        {"silence_start: 1\nsilence_start: 2\nsilence_end: 3\nnoise\nsilence_start: x silence_end: 4\n", 9000,
         R"([{"start_ms":2000,"end_ms":3000},{"start_ms":0,"end_ms":4000}])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(regions(parse_silence_markers(c.log, c.total)), c.regions);
    }
}

class FfmpegSilenceMedia : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::install_system_tools();
        auto app = commands::testing::CommandTestApp::start("ffmpeg-silence");
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        m_project = m_app->root() / "project";
        fs::create_directories(m_project);
        // A 6 s extract: tone 0-2 s, silence 2-5 s, tone 5-6 s. The edit plays 1-6 s of it in two pieces:
        // tone 1 s, silence 3 s, tone 1 s.
        fs::path tone = m_project / "tone.wav", quiet = m_project / "quiet.wav";
        media_test::sox({"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(), "synth", "2", "sine", "440", "vol", "0.5"});
        media_test::sox({"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", quiet.string(), "trim", "0", "3"});
        media_test::sox({"-D", tone.string(), quiet.string(), tone.string(), (m_project / "extract_1_0.wav").string(), "trim", "0", "6"});
        std::ofstream(m_project / "project.json")
            << R"({"files":[{"id":1,"probed":true,"filePath":"a.wav","removed":false,"info":{"duration":6000,"size":1,)"
               R"("bitRate":"1","formatName":"wav","streams":[{"id":0,"streamType":"audio","codecName":"pcm_s16le",)"
               R"("audioExtract":{"sampleRate":16000,"filePath":"extract_1_0.wav"}}]}}]})";
    }
    std::unique_ptr<commands::testing::CommandTestApp> m_app;
    fs::path m_project;
};

TEST_F(FfmpegSilenceMedia, FindsTheSilenceOfTheEditWithFfmpeg) {
    std::string timeline =
        R"({"track":{"fileId":1,"streamId":0,"mediaType":"audio","source":{"path":"a.wav"}},"totalDuration":5000,)"
        R"("base":[{"start":0,"end":2000,"sourceOffset":1000},{"start":2000,"end":5000,"sourceOffset":3000}]})";
    Json tracks = Json::array({{{"file_id", 1}, {"stream_id", 0}, {"track_key", "1:0"}, {"timeline_json", timeline}}});
    auto answer = m_app->invoke("detect_ffmpeg_silence_segments",
                                Json{{"projectPath", m_project.string()}, {"options", {{"noise_db", -40}, {"min_silence_duration_s", 0.5}}},
                                     {"tracks", tracks}, {"appSessionId", nullptr}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value.size(), 1u);
    EXPECT_EQ(answer.value[0]["track_key"], "1:0");
    auto const& silences = answer.value[0]["silences"];
    ASSERT_EQ(silences.size(), 1u) << answer.value.dump();
    EXPECT_NEAR(silences[0]["start_ms"].get<double>(), 1000, 10);
    EXPECT_NEAR(silences[0]["end_ms"].get<double>(), 4000, 10);
    for (auto const& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("fendra-silencedetect-1_0-")) << e.path();

    // Without a timeline: the whole extract, the silence runs 2-5 s.
    tracks[0].erase("timeline_json");
    answer = m_app->invoke("detect_ffmpeg_silence_segments",
                           Json{{"projectPath", m_project.string()}, {"options", {{"noise_db", -40}}}, {"tracks", tracks}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value[0]["silences"].size(), 1u) << answer.value.dump();
    EXPECT_NEAR(answer.value[0]["silences"][0]["start_ms"].get<double>(), 2000, 10);

    EXPECT_EQ(m_app->invoke("detect_ffmpeg_silence_segments",
                            Json{{"projectPath", " "}, {"options", Json::object()}, {"tracks", tracks}})
                  .value,
              Json("project_path is required for ffmpeg silence detection"));
    EXPECT_EQ(m_app->invoke("detect_ffmpeg_silence_segments",
                            Json{{"projectPath", " "}, {"options", Json::object()}, {"tracks", Json::array()}})
                  .value,
              Json::array());
    EXPECT_FALSE(m_app->invoke("detect_ffmpeg_silence_segments",
                               Json{{"projectPath", "p"}, {"options", {{"noise_db", "-20"}}}, {"tracks", tracks}})
                     .ok);
}

}  // namespace
}  // namespace fendra::ffmpeg_silence
