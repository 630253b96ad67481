#include "src/voice_library/voice_library.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/audio/loaded_wav.h"
#include "src/afix/afix_test_support.h"
#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"

namespace fendra::voice_library {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;
using afix_testing::EnergyVadRunner;
using afix_testing::energy_spans;
using afix_testing::install_silero_package;
using afix_testing::speak;
namespace tb = tarnik::bridge;

struct TrimCase {
    char const* name;
    std::vector<SpeechSpan> spans;
    uint64_t frames;
    uint32_t rate;
    bool speech;
    uint64_t start_frame, end_frame, kept_ms;
    bool rewrite;
};
void PrintTo(TrimCase const& c, std::ostream* os) { *os << c.name; }

class VoiceTrimPlanTable : public ::testing::TestWithParam<TrimCase> {};

TEST_P(VoiceTrimPlanTable, Plans) {
    auto const& c = GetParam();
    auto plan = plan_voice_trim(c.spans, c.frames, c.rate);
    EXPECT_EQ(plan.speech, c.speech);
    if (!c.speech) return;
    EXPECT_EQ(plan.start_frame, c.start_frame);
    EXPECT_EQ(plan.end_frame, c.end_frame);
    EXPECT_EQ(plan.kept_ms, c.kept_ms);
    EXPECT_EQ(plan.rewrite, c.rewrite);
}

INSTANTIATE_TEST_SUITE_P(
    All, VoiceTrimPlanTable,
    ::testing::Values(
        TrimCase{"two_spans", {{0.5f, 1.25f}, {2.0f, 3.75f}}, 80000, 16000, true, 6400, 61600, 3450, true},
        // 3.9 as a float lies just above 3.9, so its end rounds up to 3901 ms.
        TrimCase{"float_end_above", {{0.5f, 3.9f}}, 80000, 16000, true, 6400, 64016, 3601, true},
        TrimCase{"fills_the_file", {{0.05f, 4.95f}}, 80000, 16000, true, 0, 80000, 5000, false},
        TrimCase{"exactly_two_seconds", {{1.0f, 2.8f}}, 160000, 16000, true, 14400, 46400, 2000, true},
        TrimCase{"just_too_short", {{1.0f, 2.75f}}, 160000, 16000, true, 14400, 45600, 1950, true},
        TrimCase{"no_spans", {}, 80000, 16000, false, 0, 0, 0, false},
        TrimCase{"no_frames", {{0.5f, 1.0f}}, 0, 16000, false, 0, 0, 0, false},
        TrimCase{"span_past_the_end", {{6.0f, 7.0f}}, 80000, 16000, false, 0, 0, 0, false},
        TrimCase{"negative_start_and_reversed_end", {{-1.0f, -2.0f}, {1.0f, 3.5f}}, 80000, 16000, true, 0, 57600,
                 3600, true},
        // 44.1 kHz: the padded end in frames is rounded up, the start down.
        TrimCase{"odd_rate", {{0.1234f, 2.5f}}, 441000, 44100, true, 1014, 114660, 2577, true}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(VoiceTranscriptText, NormalisesAndFallsBackToSegments) {
    struct Case {
        std::string_view json;
        std::string_view text;
    };
    Case const cases[] = {
        {R"({"text":"  ","segments":[{"text":"  hello "},{"text":null},{"text":"world"}]})", "hello world"},
        {R"({"text":" one\u00a0 two\u3000three\n"})", "one two three"},
        {R"({"text":null,"segments":[{"text":"\t"},{}]})", ""},
        {"not json", ""},
        {R"(["text"])", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(extract_transcript_text(c.json), c.text) << c.json;
    EXPECT_EQ(normalize_transcript_text("a\u2028b  \xff c"), "a b \xff c");
}

class VoiceLibraryMedia : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::install_system_tools();
        auto app = commands::testing::CommandTestApp::start("voice-library");
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        m_tmp = voices_tmp_dir();
        fs::create_directories(m_tmp);
        m_speech = m_app->root() / "speech.wav";
        ASSERT_TRUE(speak("The quick brown fox jumps over the lazy dog.", m_speech, 16000, 0, 2.0));
        auto spans = energy_spans(m_speech);
        ASSERT_TRUE(spans && !spans->empty());
        m_speech_start_ms = uint64_t(std::llround(spans->front().start * 1000));
        m_speech_end_ms = uint64_t(std::llround(spans->back().end * 1000));
    }

    fs::path working_copy(std::string const& name) {
        fs::path p = m_tmp / name;
        fs::copy_file(m_speech, p, fs::copy_options::overwrite_existing);
        std::ofstream(fs::path(p).replace_extension("ff")) << "script";
        return p;
    }

    Json prepare(fs::path const& path) {
        auto answer = m_app->invoke("voice_library_prepare_audio", Json{{"audioPath", " " + path.string() + " "}});
        return answer.ok ? answer.value : Json{{"error", answer.value}};
    }

    std::unique_ptr<commands::testing::CommandTestApp> m_app;
    fs::path m_tmp, m_speech;
    uint64_t m_speech_start_ms = 0, m_speech_end_ms = 0;
};

std::string sha256(fs::path const& p) { return media_test::run_tool("/usr/bin/sha256sum", {p.string()}).substr(0, 64); }

TEST_F(VoiceLibraryMedia, KeepsTheSpeechAndAHundredMillisecondsEachSide) {
    install_silero_package(m_app->data_dir());
    auto vad = std::make_shared<EnergyVadRunner>();
    tb::ScopedRunner<tb::SileroVadJob> runner(vad);
    fs::path copy = working_copy("kept.wav");
    Json answer = prepare(copy);
    ASSERT_EQ(answer["status"], "ready") << answer.dump();
    EXPECT_EQ(answer["previewPath"], copy.string());
    uint64_t const expected = m_speech_end_ms + 100 - (m_speech_start_ms - 100);
    EXPECT_NEAR(double(answer["durationMs"].get<uint64_t>()), double(expected), 2.0);
    auto trimmed = platform::audio::load_wav(copy);
    ASSERT_TRUE(trimmed) << trimmed.error();
    EXPECT_NEAR(double(trimmed->frame_count()) / 16.0, double(answer["durationMs"].get<uint64_t>()), 1.0);
    EXPECT_FALSE(fs::exists(fs::path(copy).replace_extension("ff")));
    ASSERT_EQ(vad->seen.size(), 1u);
    EXPECT_EQ(vad->seen[0].speechPadMs, 0);
    EXPECT_EQ(vad->seen[0].returnSeconds, true);
    EXPECT_FALSE(vad->seen[0].threshold);

    // A file whose speech already fills it is left as it is.
    std::string before = sha256(copy);
    float const total_s = float(trimmed->frame_count()) / 16000.0f;
    vad->fixed = std::vector<tb::TarnikSpeechTimestamp>{{0.05f, total_s - 0.05f}};
    answer = prepare(copy);
    ASSERT_EQ(answer["status"], "ready") << answer.dump();
    EXPECT_EQ(sha256(copy), before);
}

TEST_F(VoiceLibraryMedia, AFileOutsideTheWorkingFolderIsCopiedNeverTouched) {
    install_silero_package(m_app->data_dir());
    auto vad = std::make_shared<EnergyVadRunner>();
    tb::ScopedRunner<tb::SileroVadJob> runner(vad);
    std::string before = sha256(m_speech);
    Json answer = prepare(m_speech);
    ASSERT_EQ(answer["status"], "ready") << answer.dump();
    fs::path preview = answer["previewPath"].get<std::string>();
    EXPECT_TRUE(inside_voices_tmp_dir(preview));
    EXPECT_TRUE(preview.filename().string().starts_with("voice-trim-")) << preview;
    EXPECT_EQ(sha256(m_speech), before);

    vad->fixed = std::vector<tb::TarnikSpeechTimestamp>{};
    answer = prepare(m_speech);
    EXPECT_EQ(answer, (Json{{"status", "no_speech"}}));
    EXPECT_EQ(sha256(m_speech), before);
}

TEST_F(VoiceLibraryMedia, TooLittleOrNoSpeechRemovesTheWorkingFile) {
    install_silero_package(m_app->data_dir());
    auto vad = std::make_shared<EnergyVadRunner>();
    tb::ScopedRunner<tb::SileroVadJob> runner(vad);
    vad->fixed = std::vector<tb::TarnikSpeechTimestamp>{{1.0f, 2.75f}};
    fs::path copy = working_copy("short.wav");
    EXPECT_EQ(prepare(copy), (Json{{"status", "too_short"}, {"durationMs", 1950}, {"minimumDurationMs", 2000}}));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(fs::path(copy).replace_extension("ff")));

    vad->fixed = std::vector<tb::TarnikSpeechTimestamp>{};
    copy = working_copy("silent.wav");
    EXPECT_EQ(prepare(copy), (Json{{"status", "no_speech"}}));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(fs::path(copy).replace_extension("ff")));
}

TEST_F(VoiceLibraryMedia, FailuresSayWhyAndKeepWhatTheModelNeverSaw) {
    EXPECT_EQ(prepare(" "), (Json{{"error", "missing audioPath"}}));
    EXPECT_EQ(prepare(m_tmp / "absent.wav"), (Json{{"error", "audio file not found at " + (m_tmp / "absent.wav").string()}}));
    fs::path copy = working_copy("nomodel.wav");
    fs::path const model_dir = m_app->data_dir() / "models" / "silero-vad-coreml";
    EXPECT_EQ(prepare(copy), (Json{{"error", "Model 'silero-vad-coreml' is not downloaded at " + model_dir.string()}}));
    EXPECT_TRUE(fs::exists(copy));

    install_silero_package(m_app->data_dir());
    auto vad = std::make_shared<EnergyVadRunner>();
    tb::ScopedRunner<tb::SileroVadJob> runner(vad);
    vad->failure = "model exploded";
    Json answer = prepare(copy);
    EXPECT_EQ(answer["error"], "Voice activity detection failed: tarnik-bridge tarnik_silero_vad_run failed "
                               "(code=silero_vad_run_failed): model exploded");
    EXPECT_TRUE(fs::exists(copy));

    // Audio the model heard but no WAV reader can take is unreadable: it goes.
    vad->failure.reset();
    vad->fixed = std::vector<tb::TarnikSpeechTimestamp>{{0.5f, 3.0f}};
    fs::path broken = m_tmp / "broken.wav";
    {
        std::string bytes;
        std::ifstream in(m_speech, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        std::ofstream(broken, std::ios::binary) << bytes.substr(0, 1001);
    }
    answer = prepare(broken);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("failed to read wav '" + broken.string() + "': "))
        << answer.dump();
    EXPECT_FALSE(fs::exists(broken));
}

TEST_F(VoiceLibraryMedia, SelectionPreviewRendersAndTrimsTheWindow) {
    install_silero_package(m_app->data_dir());
    auto vad = std::make_shared<EnergyVadRunner>();
    tb::ScopedRunner<tb::SileroVadJob> runner(vad);
    fs::path project = m_app->root() / "project";
    fs::create_directories(project);
    fs::copy_file(m_speech, project / "extract_1_0.wav");
    auto const total_ms = uint64_t(platform::audio::load_wav(m_speech)->frame_count() / 16);
    std::ofstream(project / "project.json") << fmt::format(
        R"({{"files":[{{"id":1,"probed":true,"filePath":"a.wav","removed":false,"info":{{"duration":{},"size":1,)"
        R"("bitRate":"1","formatName":"wav","streams":[{{"id":0,"streamType":"audio","codecName":"pcm_s16le",)"
        R"("audioExtract":{{"sampleRate":16000,"filePath":"extract_1_0.wav"}}}}]}}}}]}})",
        total_ms);
    auto select = [&](Json args) {
        args["projectPath"] = project.string();
        if (!args.contains("trackKey")) args["trackKey"] = "1:0";
        auto answer = m_app->invoke("voice_library_build_selection_preview", args);
        return answer.ok ? answer.value : Json{{"error", answer.value}};
    };
    Json answer = select({{"startMs", 1000}, {"endMs", total_ms - 1000}});
    ASSERT_EQ(answer["status"], "ready") << answer.dump();
    fs::path preview = answer["previewPath"].get<std::string>();
    EXPECT_TRUE(preview.filename().string().starts_with("selection-preview-")) << preview;
    EXPECT_TRUE(inside_voices_tmp_dir(preview));
    EXPECT_FALSE(fs::exists(fs::path(preview).replace_extension("ff")));
    // Speech starts 1 s into the window: the kept part starts 100 ms before it.
    uint64_t const expected = m_speech_end_ms + 100 - (m_speech_start_ms - 100);
    EXPECT_NEAR(double(answer["durationMs"].get<uint64_t>()), double(expected), 32.0);

    EXPECT_EQ(select({{"startMs", 500}, {"endMs", 500}}), (Json{{"error", "invalid selection window"}}));
    EXPECT_EQ(select({{"trackKey", " "}, {"startMs", 0}, {"endMs", 5}}),
              (Json{{"error", "missing projectPath or trackKey"}}));
    EXPECT_EQ(select({{"trackKey", "7:0"}, {"startMs", 0}, {"endMs", 5}}),
              (Json{{"error", "file id 7 not found in project"}}));
    auto refused = m_app->invoke("voice_library_build_selection_preview",
                                 Json{{"projectPath", project.string()}, {"trackKey", "1:0"}, {"startMs", 1.5}, {"endMs", 5}});
    EXPECT_FALSE(refused.ok);
    size_t leftovers = 0;
    for (auto const& e : fs::directory_iterator(m_tmp))
        if (e.path().filename().string().starts_with("selection-preview-") && e.path() != preview) ++leftovers;
    EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace fendra::voice_library
