#include "src/vad/vad.h"

#include <fstream>

#include <gtest/gtest.h>

#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"
#include "tarnik/bridge/runners.h"

namespace fendra::vad {
namespace {

namespace fs = std::filesystem;
namespace tb = tarnik::bridge;
using platform::json::Json;
using tarnik_bridge::SpeechTimestamp;

std::string regions(std::vector<SilenceRegion> const& r) { return platform::json::to_json(r).dump(); }

TEST(SpeechToSilence, GapsBetweenMergedSpeech) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<SpeechTimestamp> speech;
        uint64_t total;
        bool seconds;
        char const* silences;
    };
    std::vector<Case> cases = {
        {{}, 5000, true, R"([{"start_ms":0,"end_ms":5000}])"},
        {{}, 0, true, "[]"},
        {{{1, 2}, {1.5, 3}}, 5000, true, R"([{"start_ms":0,"end_ms":1000},{"start_ms":3000,"end_ms":5000}])"},
        {{{1.5, 3}, {1, 2}}, 5000, true, R"([{"start_ms":0,"end_ms":1000},{"start_ms":3000,"end_ms":5000}])"},
        {{{0, 1}, {1, 2}}, 2000, true, "[]"},
        {{{4, 9}}, 6000, true, R"([{"start_ms":0,"end_ms":4000}])"},
        {{{16000, 32000}}, 3000, false, R"([{"start_ms":0,"end_ms":1000},{"start_ms":2000,"end_ms":3000}])"},
        {{{-1, 1}}, 2000, true, R"([{"start_ms":1000,"end_ms":2000}])"},
        {{{nan, 1}}, 2000, true, R"([{"start_ms":1000,"end_ms":2000}])"},
        {{{2, 2}}, 5000, true, R"([{"start_ms":0,"end_ms":2000},{"start_ms":2000,"end_ms":5000}])"},
        {{{2, 1}}, 5000, true, R"([{"start_ms":0,"end_ms":2000},{"start_ms":2000,"end_ms":5000}])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.silences);
        EXPECT_EQ(regions(speech_to_silence(c.speech, c.total, c.seconds, 16000)), c.silences);
    }
    EXPECT_EQ(regions(speech_to_silence({{16000, 32000}}, 3000, false, 0)), regions(speech_to_silence({{16000, 32000}}, 3000, false, 16000)));
}

TEST(SpeechToSilence, OptionsAndRequest) {
    auto read = [](char const* text) { return platform::json::read_text<SilenceDetectionOptions>(text); };
    auto ok = read(R"({"speech_pad_ms":2147483647,"threshold":1,"sampling_rate":8000,"return_seconds":null,"x":[]})");
    ASSERT_TRUE(ok) << ok.error();
    auto request = build_detect_request(*ok, "in.wav", "m.mlpackage", ok->return_seconds.value_or(true));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*tarnik_bridge::write_request_json(*request),
              R"({"input":"in.wav","modelPath":"m.mlpackage","threshold":1.0,"minSpeechDurationMs":null,)"
              R"("maxSpeechDurationS":null,"minSilenceDurationMs":null,"speechPadMs":2147483647,"returnSeconds":true})");
    auto big = read(R"({"speech_pad_ms":2147483648})");
    ASSERT_TRUE(big);
    EXPECT_EQ(build_detect_request(*big, "a", "b", true).error(), "speech_pad_ms exceeds i32 range: 2147483648");
    for (char const* bad : {R"({"min_silence_duration_ms":1.5})", R"({"min_silence_duration_ms":-1})",
                            R"({"min_silence_duration_ms":4294967296})", R"({"format":3})",
                            R"({"speech_pad_ms":1,"speech_pad_ms":2})"})
        EXPECT_FALSE(read(bad)) << bad;
    auto dup = read(R"({"threshold":1,"threshold":2})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate field `threshold`"), std::string::npos) << dup.error();
    auto track = platform::json::read_text<SilenceDetectionTrack>(R"({"track_key":"1:0"})");
    ASSERT_FALSE(track);
    EXPECT_NE(track.error().find("missing field `file_id`"), std::string::npos) << track.error();
}

TEST(SpeechToSilence, DetectionWavNames) {
    auto name = build_composition_detect_wav_path("7:2", "vad").filename().string();
    EXPECT_TRUE(name.starts_with("fendra-vad-7_2-")) << name;
    EXPECT_TRUE(name.ends_with(".wav"));
    name = build_composition_detect_wav_path("a/é:1", "silencedetect").filename().string();
    EXPECT_TRUE(name.starts_with("fendra-silencedetect-a___1-")) << name;
}

// A voice-activity model standing in for the runtime's: it checks its WAV as the real job reads
// it and answers scripted spans, or fails.
struct FakeVad final : tb::SileroVadRunner {
    std::vector<tb::TarnikSileroVadRequest> seen;
    std::optional<std::string> failure;
    platform::Result<tb::TarnikSileroVadResponse> run(tb::TarnikSileroVadRequest const& request) override {
        seen.push_back(request);
        EXPECT_TRUE(fs::exists(request.input)) << request.input;
        if (failure) return std::unexpected(*failure);
        tb::TarnikSileroVadResponse response;
        return response;
    }
};

class VadCommandMedia : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::install_system_tools();
        auto app = commands::testing::CommandTestApp::start("vad-command");
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        m_project = m_app->root() / "project";
        fs::create_directories(m_project);
        media_test::sox({"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", (m_project / "extract_1_0.wav").string(), "synth",
                         "1", "sine", "440"});
        std::ofstream(m_project / "project.json")
            << R"({"files":[{"id":1,"probed":true,"filePath":"a.wav","removed":false,"info":{"duration":1000,"size":1,)"
               R"("bitRate":"1","formatName":"wav","streams":[{"id":0,"streamType":"audio","codecName":"pcm_s16le",)"
               R"("audioExtract":{"sampleRate":16000,"filePath":"extract_1_0.wav"}}]}}]})";
    }
    std::unique_ptr<commands::testing::CommandTestApp> m_app;
    fs::path m_project;
};

size_t detection_files() {
    size_t n = 0;
    for (auto const& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().starts_with("fendra-vad-1_0-")) ++n;
    return n;
}

TEST_F(VadCommandMedia, AnswersPerTrackAndLeavesNoDetectionFile) {
    Json tracks = Json::array({{{"file_id", 1}, {"stream_id", 0}, {"track_key", "1:0"}}});
    auto answer = m_app->invoke("detect_silence_segments", Json{{"projectPath", "  "}, {"options", Json::object()}, {"tracks", Json::array()}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, Json::array());
    answer = m_app->invoke("detect_silence_segments", Json{{"projectPath", "  "}, {"options", Json::object()}, {"tracks", tracks}});
    EXPECT_EQ(answer.value, Json("project_path is required for silence detection"));
    answer = m_app->invoke("detect_silence_segments", Json{{"projectPath", m_project.string()}, {"options", Json::object()}, {"tracks", tracks}});
    EXPECT_EQ(answer.value, Json("Model 'silero-vad-coreml' is not downloaded at " +
                                 (m_app->data_dir() / "models" / "silero-vad-coreml").string()));

    fs::path package = m_app->data_dir() / "models/silero-vad-coreml/silero-vad-unified-256ms-v6.0.0.mlpackage";
    fs::create_directories(package);
    auto fake = std::make_shared<FakeVad>();
    tb::ScopedRunner<tb::SileroVadJob> runner(fake);
    size_t before = detection_files();
    answer = m_app->invoke("detect_silence_segments",
                           Json{{"projectPath", " " + m_project.string() + " "}, {"options", {{"speech_pad_ms", 0}}}, {"tracks", tracks}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), R"([{"track_key":"1:0","silences":[{"start_ms":0,"end_ms":1000}]}])");
    ASSERT_EQ(fake->seen.size(), 1u);
    EXPECT_EQ(fake->seen[0].modelPath, package.string());
    EXPECT_EQ(fake->seen[0].speechPadMs, 0);
    EXPECT_EQ(detection_files(), before);

    fake->failure = "model exploded";
    answer = m_app->invoke("detect_silence_segments", Json{{"projectPath", m_project.string()}, {"options", Json::object()}, {"tracks", tracks}});
    EXPECT_EQ(answer.value, Json("Silence detection failed: tarnik-bridge tarnik_silero_vad_run failed (code=silero_vad_run_failed): model exploded"));
    EXPECT_EQ(detection_files(), before);
    tracks.push_back({{"file_id", 1}, {"stream_id", 0}, {"track_key", "x"}});
    fake->failure.reset();
    answer = m_app->invoke("detect_silence_segments", Json{{"projectPath", m_project.string()}, {"options", Json::object()}, {"tracks", tracks}});
    EXPECT_EQ(answer.value, Json("invalid file id in track_key"));
}

}  // namespace
}  // namespace fendra::vad
