// The wav2vec2 alignment engine reached from the core through the bridge, on the tiny model
// folder of testdata/wav2vec2 (random weights: the times follow the transcript, not the speech)
// and espeak-ng speech made 16 kHz mono by sox.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "src/bridge/tarnik_bridge.h"
#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"
#include "src/whisper_backend/speech_test_support.h"

namespace fendra::realign {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

fs::path tiny_model() { return fs::path(FENDRA_SOURCE_DIR) / "testdata" / "wav2vec2" / "group_postnorm"; }

class RealignEngineMedia : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::install_system_tools();
        auto app = commands::testing::CommandTestApp::start("realign-engine", {});
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        m_speech = m_app->root() / "speech.wav";
        fs::path raw = m_app->root() / "speech-22k.wav";
        media_test::run_tool("espeak-ng", {"-w", raw.string(), "Hello world. This is a test."});
        media_test::sox({"-D", raw.string(), "-r", "16000", "-c", "1", "-b", "16", m_speech.string()});
    }
    std::unique_ptr<commands::testing::CommandTestApp> m_app;
    fs::path m_speech;
};

TEST_F(RealignEngineMedia, AlignsSpeechIntoSentencesThroughTheBridge) {
    auto reply = tarnik_bridge::run_w2v2_align(
        {.modelDir = tiny_model().string(), .audio = m_speech.string(), .text = "Hello world. This is a test."});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(reply->segments);
    auto facts = speech_testing::read_wav_facts(m_speech);
    ASSERT_TRUE(facts) << facts.error();
    double const duration = double(facts->frames) / facts->rate;
    ASSERT_EQ(reply->segments->size(), 2u);
    EXPECT_EQ((*reply->segments)[0].text, "Hello world. ");
    std::vector<std::string> words;
    double last = 0;
    for (auto const& s : *reply->segments) {
        ASSERT_TRUE(s.start && s.end && s.words);
        EXPECT_LE(*s.start, *s.end);
        for (auto const& w : *s.words) {
            ASSERT_TRUE(w.word && w.start && w.end && w.score);
            words.push_back(*w.word);
            EXPECT_GE(*w.start, last);
            EXPECT_LE(*w.start, *w.end);
            EXPECT_LE(*w.end, duration);
            last = *w.start;
        }
    }
    EXPECT_EQ(words, (std::vector<std::string>{"Hello", "world.", "This", "is", "a", "test."}));
}

TEST_F(RealignEngineMedia, RefusalsCarryTheEntryPointAndCode) {
    fs::path stereo = m_app->root() / "cd.wav";
    media_test::sox({"-D", m_speech.string(), "-r", "44100", stereo.string()});
    auto expect = [](auto const& result, std::string const& message) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "tarnik-bridge tarnik_w2v2_align_run failed (code=w2v2_align_run_failed): " + message);
    };
    std::string const model = tiny_model().string();
    expect(tarnik_bridge::run_w2v2_align({.modelDir = m_speech.string(), .audio = m_speech.string(), .text = "a"}),
           "Model directory does not exist: " + m_speech.string());
    expect(tarnik_bridge::run_w2v2_align({.modelDir = model, .audio = m_app->root().string(), .text = "a"}),
           "Audio file does not exist or is not a file: " + m_app->root().string());
    expect(tarnik_bridge::run_w2v2_align({.modelDir = model, .audio = stereo.string(), .text = "a"}),
           "Expected 16 kHz mono WAV. Got sampleRate=44100.0, channels=1.");
}

// The segment re-alignment command finds the model where the catalogue puts it and aligns with
// the engine instead of falling back to the coarse segment.
TEST_F(RealignEngineMedia, RealignSegmentUsesTheInstalledEngine) {
    fs::path project = m_app->root() / "project";
    fs::create_directories(project);
    fs::copy_file(m_speech, project / "extract_1_0.wav");
    std::ofstream(project / "project.json")
        << R"({"files":[{"id":1,"probed":true,"filePath":"a.wav","removed":false,"info":{"duration":2000,"size":1,)"
           R"("bitRate":"1","formatName":"wav","streams":[{"id":0,"streamType":"audio","codecName":"pcm_s16le",)"
           R"("audioExtract":{"sampleRate":16000,"filePath":"extract_1_0.wav"}}]}}]})";
    speech_testing::select_models(m_app->data_dir(), "whisper-tiny-mlx");
    ASSERT_TRUE(platform::fs::copy_recursive(tiny_model(), m_app->data_dir() / "models" / "wav2vec2-base-960h-mlx"));
    auto answer = m_app->invoke("realign_segment", {{"projectPath", project.string()}, {"trackKey", "1:0"},
                                                    {"segmentId", "s1"}, {"windowStartMs", 0}, {"windowEndMs", 1500},
                                                    {"jobId", "rj"}, {"text", "hello world"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["alignment_failed"], false) << answer.value.dump();
    ASSERT_FALSE(answer.value["segments"].empty());
    EXPECT_EQ(answer.value["segments"][0]["words"].size(), 2u) << answer.value.dump();
}

}  // namespace
}  // namespace fendra::realign
