// The voice-replacement commands through the headless app's dispatcher on a generated project, with
// real ffmpeg, ffprobe, sox and espeak-ng, and runners standing in for the speech models behind the
// real bridge entry points.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "src/afix/afix.h"
#include "src/afix/afix_test_support.h"
#include "src/afix/reference.h"
#include "src/afix/afix_util.h"
#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"
#include "src/whisper_backend/speech_test_support.h"

namespace fendra::afix {
namespace {

namespace fs = std::filesystem;
using afix_testing::FixedAlignRunner;
using afix_testing::GeneratedProject;
using afix_testing::SpeakingChatterboxRunner;
using afix_testing::SpeakingF5Runner;
using afix_testing::generated_timeline;
using afix_testing::integrated_loudness;
using afix_testing::make_generated_project;
using afix_testing::probe;
using afix_testing::probe_seconds;
using afix_testing::speak;
using afix_testing::tool;
namespace tb = tarnik::bridge;

void install_chatterbox(fs::path const& data_dir, bool complete = true) {
    fs::path model = data_dir / "models" / "chatterbox-tts-mlx";
    fs::create_directories(model);
    fs::create_directories(data_dir / "models" / "S3TokenizerV2-mlx");
    for (char const* name : {"model.safetensors", "tokenizer.json", "config.json"})
        if (complete || std::string(name) != "config.json") std::ofstream(model / name) << "{}";
    std::ofstream(data_dir / "config.json") << R"({"model_backend":"tarnik","models":{"tts":"chatterbox-tts-mlx"}})";
}

std::set<std::string> listing(fs::path const& dir) {
    std::set<std::string> names;
    for (auto const& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

fs::path only_match(fs::path const& dir, std::string const& prefix) {
    fs::path found;
    int n = 0;
    for (auto const& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix) && e.path().extension() == ".wav") found = e.path(), ++n;
    EXPECT_EQ(n, 1) << prefix;
    return found;
}

class AfixCommandsMedia : public ::testing::Test {
protected:
    void make(double speech_gain_db = 0, commands::testing::CommandTestOptions options = {}) {
        media_test::install_system_tools();
        if (!options.resource_dir) options.resource_dir = fs::path("/nonexistent-resources");
        auto app = commands::testing::CommandTestApp::start("afix-commands", options);
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        auto project = make_generated_project(m_app->root() / "project", speech_gain_db);
        ASSERT_TRUE(project) << project.error();
        m_project = *project;
    }

    // The project, with an F5-TTS group downloaded and the asset folder in place; the resource folder.
    fs::path make_with_f5() {
        auto dir = platform::fs::TempDir::create("afix-resources");
        EXPECT_TRUE(dir) << dir.error();
        if (!dir) return {};
        m_resources.emplace(std::move(*dir));
        fs::path const resources = m_resources->path();
        fs::create_directories(resources / "tarnik_F5TTS.bundle" / "Contents" / "Resources");
        commands::testing::CommandTestOptions options;
        options.resource_dir = resources;
        make(0, options);
        fs::create_directories(m_app->data_dir() / "models" / "f5-tts-mlx");
        fs::create_directories(m_app->data_dir() / "models" / "vocos-mel-24khz-mlx-comm");
        std::ofstream(m_app->data_dir() / "config.json") << R"({"model_backend":"tarnik"})";
        return resources;
    }

    Json generate_args(Json extra = Json::object()) {
        Json args = {{"projectPath", m_project.dir.string()}, {"trackKey", "1:1"}, {"impactStartMs", 1000},
                     {"impactEndMs", 3500}, {"windowStartMs", 1000}, {"windowEndMs", 3500},
                     {"editedText", " We speak new words here. "}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }

    Json call(std::string const& name, Json args) {
        auto answer = m_app->invoke(name, std::move(args));
        return answer.ok ? answer.value : Json{{"error", answer.value}};
    }

    std::optional<platform::fs::TempDir> m_resources;
    std::unique_ptr<commands::testing::CommandTestApp> m_app;
    GeneratedProject m_project;
};

struct LoudnessCase {
    char const* name;
    double track_gain_db;   // the recording
    double speech_gain_db;  // the model's speech
};
void PrintTo(LoudnessCase const& c, std::ostream* os) { *os << c.name; }

class AfixLoudnessMedia : public AfixCommandsMedia, public ::testing::WithParamInterface<LoudnessCase> {};

TEST_P(AfixLoudnessMedia, GeneratedSpeechMatchesTheTrackAroundIt) {
    auto const& c = GetParam();
    make(c.track_gain_db);
    install_chatterbox(m_app->data_dir());
    auto chatterbox = std::make_shared<SpeakingChatterboxRunner>();
    chatterbox->gain_db = c.speech_gain_db;
    tb::ScopedRunner<tb::ChatterboxJob> runner(chatterbox);
    Json answer = call("afix_generate_preview", generate_args());
    ASSERT_TRUE(answer.contains("previewPath")) << answer.dump();
    EXPECT_EQ(answer["modelId"], "chatterbox-tts-mlx");
    fs::path preview = answer["previewPath"].get<std::string>();
    auto probed = probe(preview);
    ASSERT_TRUE(probed.contains("streams")) << probed.dump();
    EXPECT_EQ(probed["streams"][0]["sample_rate"], "16000");
    EXPECT_EQ(probed["streams"][0]["channels"], 1);
    EXPECT_NEAR(probe_seconds(preview) * 1000, double(answer["afixDurationMs"].get<uint64_t>()), 1.0);
    fs::path reference = only_match(m_project.dir, "afix-loudref-1-1-");
    auto want = integrated_loudness(reference), got = integrated_loudness(preview);
    ASSERT_TRUE(want && got);
    EXPECT_NEAR(*got, *want, 1.0) << "reference " << *want << " LUFS, speech " << *got << " LUFS";

    // The model was asked for the trimmed text with the transcript's words as the clip's text.
    ASSERT_EQ(chatterbox->seen.size(), 1u);
    EXPECT_EQ(chatterbox->seen[0].inputText, "We speak new words here.");
    ASSERT_TRUE(chatterbox->seen[0].refText);
    EXPECT_NE(*chatterbox->seen[0].refText, kPlaceholderRefText);
    EXPECT_TRUE(fs::path(chatterbox->seen[0].refAudio).filename().string().starts_with("ref-10s-"));
    EXPECT_EQ(probe(chatterbox->seen[0].refAudio)["streams"][0]["sample_rate"], "24000");

    // Apply: the kept range, matched to the window it will occupy.
    Json applied = call("afix_prepare_apply_audio",
                        {{"projectPath", m_project.dir.string()}, {"trackKey", "1:1"}, {"afixPath", preview.filename().string()},
                         {"afixTrimStartMs", 200}, {"afixTrimEndMs", 1500.4}, {"windowStartMs", 1000}, {"windowEndMs", 3500}});
    ASSERT_TRUE(applied.contains("afixPath")) << applied.dump();
    fs::path prepared = applied["afixPath"].get<std::string>();
    EXPECT_NEAR(probe_seconds(prepared) * 1000, 1300, 1.0);
    EXPECT_EQ(applied["afixTrimStartMs"], 0);
    EXPECT_EQ(applied["afixTrimEndMs"], applied["afixDurationMs"]);
    auto prepared_loudness = integrated_loudness(prepared);
    ASSERT_TRUE(prepared_loudness);
    EXPECT_NEAR(*prepared_loudness, *want, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Levels, AfixLoudnessMedia,
                         ::testing::Values(LoudnessCase{"speech_20_db_louder", -20, 0},
                                           LoudnessCase{"speech_20_db_quieter", 0, -20},
                                           LoudnessCase{"reference_peaks_below_minus_9_dbtp", -28, 0}),
                         [](auto const& i) { return std::string(i.param.name); });

TEST_F(AfixCommandsMedia, AMutedStretchKeepsTheModelLevel) {
    make();
    install_chatterbox(m_app->data_dir());
    auto chatterbox = std::make_shared<SpeakingChatterboxRunner>();
    tb::ScopedRunner<tb::ChatterboxJob> runner(chatterbox);
    std::string muted = generated_timeline(m_project.timeline_ms);
    auto at = muted.find(R"("volume":1})");
    muted.replace(at, 11, R"("volume":0})");
    Json answer = call("afix_generate_preview", generate_args({{"timelineJsonByTrack", {{"1:1", muted}}}}));
    ASSERT_TRUE(answer.contains("previewPath")) << answer.dump();
    for (auto const& name : listing(m_project.dir)) EXPECT_FALSE(name.starts_with("afix-loudref-")) << name;
    fs::path raw = chatterbox->seen.at(0).wavOutput.value();
    auto model_level = integrated_loudness(raw), preview_level = integrated_loudness(answer["previewPath"].get<std::string>());
    ASSERT_TRUE(model_level && preview_level);
    EXPECT_NEAR(*preview_level, *model_level, 0.5);
}

TEST_F(AfixCommandsMedia, ModelRepliesAndReferenceTexts) {
    make();
    install_chatterbox(m_app->data_dir(), false);
    auto chatterbox = std::make_shared<SpeakingChatterboxRunner>();
    tb::ScopedRunner<tb::ChatterboxJob> runner(chatterbox);
    Json answer = call("afix_generate_preview", generate_args());
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    std::string const text = answer["error"];
    EXPECT_TRUE(text.starts_with("TTS did not produce expected output at " + m_project.dir.string() + "/ts-afix-1-1-"));
    EXPECT_TRUE(text.ends_with("-24khz.wav: chatterbox status missing_model_files (missing model files: config.json)"))
        << text;
    install_chatterbox(m_app->data_dir());
    chatterbox->status = "t3_failed";
    answer = call("afix_generate_preview", generate_args());
    EXPECT_TRUE(answer["error"].get<std::string>().ends_with(": chatterbox status t3_failed")) << answer.dump();
    chatterbox->status.reset();

    // A voice sample without its transcript: no text for Chatterbox, the placeholder for F5-TTS.
    Json voice = {{"voicePath", " mic.wav "}};
    answer = call("afix_generate_preview", generate_args(voice));
    ASSERT_TRUE(answer.contains("previewPath")) << answer.dump();
    EXPECT_FALSE(chatterbox->seen.back().refText);
    fs::path clip = chatterbox->seen.back().refAudio;
    EXPECT_EQ(clip.filename(), "ref-voice-" + stable_hash_hex((m_project.dir / "mic.wav").string()) + "-24khz.wav");
    EXPECT_EQ(probe(clip)["streams"][0]["sample_rate"], "24000");

    auto f5 = std::make_shared<SpeakingF5Runner>();
    tb::ScopedRunner<tb::F5TtsJob> f5_runner(f5);
    fs::create_directories(m_app->data_dir() / "models" / "f5-tts-mlx");
    fs::create_directories(m_app->data_dir() / "models" / "vocos-mel-24khz-mlx-comm");
    voice["ttsModelGroupId"] = "f5-tts-mlx";
    answer = call("afix_generate_preview", generate_args(voice));
    EXPECT_EQ(answer, (Json{{"error", "F5-TTS asset folder is missing at "
                                      "/nonexistent-resources/tarnik_F5TTS.bundle/Contents/Resources"}}));
    EXPECT_TRUE(f5->seen.empty());
}

TEST_F(AfixCommandsMedia, F5TtsGetsThePlaceholderText) {
    fs::path const resources = make_with_f5();
    auto f5 = std::make_shared<SpeakingF5Runner>();
    tb::ScopedRunner<tb::F5TtsJob> f5_runner(f5);
    // A sample F5-TTS takes whole (the recording's 11 s would be cut, and its transcript dropped).
    ASSERT_TRUE(speak("This is my voice.", m_project.dir / "short.wav", 44100));
    Json answer = call("afix_generate_preview", generate_args({{"voicePath", "short.wav"}, {"ttsModelGroupId", "f5-tts-mlx"}}));
    ASSERT_TRUE(answer.contains("previewPath")) << answer.dump();
    EXPECT_EQ(answer["modelId"], "f5-tts-mlx");
    ASSERT_EQ(f5->seen.size(), 1u);
    EXPECT_EQ(f5->seen[0].refText, "Reference audio");
    EXPECT_EQ(f5->seen[0].f5AssetsDir, (resources / "tarnik_F5TTS.bundle" / "Contents" / "Resources").string());
    EXPECT_EQ(f5->seen[0].vocosDir, (m_app->data_dir() / "models" / "vocos-mel-24khz-mlx-comm").string());
    answer = call("afix_generate_preview", generate_args({{"voicePath", "short.wav"}, {"voiceTranscript", " said words "},
                                                          {"ttsModelGroupId", "f5-tts-mlx"}}));
    ASSERT_TRUE(answer.contains("previewPath")) << answer.dump();
    EXPECT_EQ(f5->seen[1].refText, "said words");
}

// F5-TTS speaks the reference and the new words as one output of at most 43.69 s, and sizes the new
// speech by the reference's words: a long voice sample is cut to its first 10 s, and a clip without
// words of its own (a cut sample, a sample without a transcript) is heard by the recogniser first.
TEST_F(AfixCommandsMedia, F5TtsReferencesFitTheEngineAndCarryTheirOwnWords) {
    fs::path const resources = make_with_f5();
    auto f5 = std::make_shared<SpeakingF5Runner>();
    tb::ScopedRunner<tb::F5TtsJob> f5_runner(f5);
    // Some 50 s of speech at 48 kHz stereo, as a microphone keeps it.
    std::string const sentence = "Good morning. This recording shows the editor at work. We cut a few words, then we "
                                 "speak new words in the same voice, and the preview plays them in place. ";
    fs::path const spoken = m_project.dir / "long-mono.wav", sample = m_project.dir / "long.wav";
    ASSERT_TRUE(speak(sentence + sentence + sentence + sentence + sentence, spoken, 48000));
    ASSERT_TRUE(tool("/usr/bin/sox", {spoken.string(), "-c", "2", sample.string()}));
    ASSERT_GT(probe_seconds(sample), 44.0);
    std::string const hash = stable_hash_hex(sample.string());
    auto generate = [&](Json voice) {
        voice["ttsModelGroupId"] = "f5-tts-mlx";
        Json answer = call("afix_generate_preview", generate_args(voice));
        EXPECT_TRUE(answer.contains("previewPath")) << answer.dump();
        return f5->seen.back();
    };

    // No recogniser selected: the first 10 s, and the placeholder, since the sample's own
    // transcript speaks of all of it.
    auto seen = generate({{"voicePath", "long.wav"}, {"voiceTranscript", sentence}});
    ASSERT_TRUE(seen.refAudio);
    EXPECT_EQ(fs::path(*seen.refAudio).filename(), "ref-voice-" + hash + "-first10000ms-24khz.wav");
    EXPECT_NEAR(probe_seconds(*seen.refAudio), 10.0, 0.01);
    EXPECT_EQ(seen.refText, "Reference audio");

    // With one: the words it hears in the clip itself, handed over at 16 kHz mono.
    speech_testing::install_whisper_models(m_app->data_dir(), "whisper-tiny-mlx", resources);
    speech_testing::select_models(m_app->data_dir(), "whisper-tiny-mlx");
    auto recogniser = std::make_shared<speech_testing::FakeWhisper>();
    tb::ScopedRunner<tb::WhisperJob> recogniser_runner(recogniser);
    recogniser->transcript = R"({"text":" Good morning. This recording shows the editor","segments":[]})";
    seen = generate({{"voicePath", "long.wav"}, {"voiceTranscript", sentence}});
    EXPECT_EQ(seen.refText, "Good morning. This recording shows the editor");
    ASSERT_EQ(recogniser->seen().size(), 1u);
    auto heard = recogniser->seen().back().wav;
    EXPECT_EQ(heard.rate, 16000u);
    EXPECT_EQ(heard.channels, 1u);
    EXPECT_NEAR(double(heard.frames), 10.0 * 16000, 16);

    // A short sample keeps its transcript and is not heard again; without one it is heard whole.
    ASSERT_TRUE(speak("This is my voice.", m_project.dir / "short.wav", 44100));
    seen = generate({{"voicePath", "short.wav"}, {"voiceTranscript", " said words "}});
    EXPECT_EQ(seen.refText, "said words");
    EXPECT_EQ(fs::path(*seen.refAudio).filename(),
              "ref-voice-" + stable_hash_hex((m_project.dir / "short.wav").string()) + "-24khz.wav");
    EXPECT_EQ(recogniser->seen().size(), 1u);
    recogniser->transcript = R"({"text":"","segments":[{"text":" this is my voice "}]})";
    seen = generate({{"voicePath", "short.wav"}});
    EXPECT_EQ(seen.refText, "this is my voice");
    EXPECT_NEAR(double(recogniser->seen().back().wav.frames) / 16000.0, probe_seconds(*seen.refAudio), 0.01);
    // A recogniser that hears nothing, or fails, leaves the placeholder.
    recogniser->transcript = R"({"text":" ","segments":[]})";
    EXPECT_EQ(generate({{"voicePath", "short.wav"}}).refText, "Reference audio");
    recogniser->mode = speech_testing::FakeWhisper::Mode::Fail;
    EXPECT_EQ(generate({{"voicePath", "short.wav"}}).refText, "Reference audio");
    // The recogniser's copies and transcripts are gone.
    std::error_code ec;
    for (auto const& e : fs::recursive_directory_iterator(m_app->data_dir() / "data" / "voices", ec))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(AfixCommandsMedia, BadInputIsRefusedBeforeAnyFileIsWritten) {
    make();
    install_chatterbox(m_app->data_dir());
    auto chatterbox = std::make_shared<SpeakingChatterboxRunner>();
    tb::ScopedRunner<tb::ChatterboxJob> runner(chatterbox);
    auto const before = listing(m_project.dir);
    struct Case {
        Json extra;
        std::string error;
    };
    std::vector<Case> const cases = {
        {{{"projectPath", "   "}, {"editedText", " "}}, "missing projectPath or trackKey"},
        {{{"editedText", " \n"}}, "missing editedText"},
        {{{"impactStartMs", 2000}, {"impactEndMs", 2000}}, "invalid AFIX window"},
        {{{"windowStartMs", -5}, {"windowEndMs", 0}}, "invalid AFIX window"},
        {{{"trackKey", "1"}}, "invalid track_key"},
        {{{"trackKey", "1:7"}}, "stream id 7 not found"},
        {{{"trackKey", "9:1"}}, "file id 9 not found in project"},
        {{{"trackKey", "1:0"}}, "audio extract missing for stream"},
        {{{"voicePath", "missing.wav"}}, "selected voice sample not found at " + (m_project.dir / "missing.wav").string()},
        {{{"ttsModelGroupId", "nope"}}, ""},
    };
    for (auto const& c : cases) {
        Json answer = call("afix_generate_preview", generate_args(c.extra));
        ASSERT_TRUE(answer.contains("error")) << c.extra.dump() << " answered " << answer.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(answer["error"], c.error) << c.extra.dump();
        }
    }
    Json answer = call("afix_generate_preview", generate_args({{"timelineJsonByTrack", {{"1:1", "{broken"}}}}));
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("failed to parse timeline_json override for track 1:1: "))
        << answer.dump();
    answer = call("afix_generate_preview", generate_args({{"impactStartMs", 1000.4}, {"impactEndMs", 1000.6},
                                                          {"ttsModelGroupId", "nope"}}));
    EXPECT_EQ(answer["error"], "TTS model group 'nope' not found");
    std::set<std::string> after = listing(m_project.dir);
    for (auto it = after.begin(); it != after.end();)
        it = it->starts_with("ref-10s-") ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(chatterbox->seen.empty());

    std::ofstream(m_project.dir / "project.json") << "{\"files\": [";
    answer = call("afix_generate_preview", generate_args());
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Failed to parse project.json: ")) << answer.dump();
}

TEST_F(AfixCommandsMedia, ApplyAudioEdgesAndErrors) {
    make();
    fs::path speech = m_project.dir / "speech-24k.wav";
    ASSERT_TRUE(speak("Replacement words.", speech, 24000));
    auto apply = [&](Json extra) {
        Json args = {{"projectPath", m_project.dir.string()}, {"trackKey", "1:1"}, {"afixPath", speech.string()}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return call("afix_prepare_apply_audio", args);
    };
    uint64_t const d = *probe_media_duration_ms(speech);
    Json whole = apply(Json::object());
    ASSERT_TRUE(whole.contains("afixPath")) << whole.dump();
    EXPECT_NEAR(double(whole["afixDurationMs"].get<uint64_t>()), double(d), 1.0);
    EXPECT_EQ(probe(whole["afixPath"].get<std::string>())["streams"][0]["sample_rate"], "16000");
    Json last = apply({{"afixTrimStartMs", double(d - 200)}, {"afixTrimEndMs", 1e12}});
    ASSERT_TRUE(last.contains("afixDurationMs")) << last.dump();
    EXPECT_NEAR(double(last["afixDurationMs"].get<uint64_t>()), 200, 1.0);
    for (auto const& name : listing(m_project.dir)) EXPECT_FALSE(name.starts_with("afix-loudref-")) << name;
    EXPECT_EQ(apply({{"afixPath", "  "}}), (Json{{"error", "missing afixPath"}}));
    EXPECT_EQ(apply({{"trackKey", " "}}), (Json{{"error", "missing projectPath or trackKey"}}));
    EXPECT_EQ(apply({{"afixPath", "gone.wav"}}),
              (Json{{"error", "AFIX apply audio input not found: " + (m_project.dir / "gone.wav").string()}}));
}

TEST(AfixApplyTrim, Ranges) {
    struct Case {
        uint64_t d;
        std::optional<double> a, b;
        uint64_t start, end;
    };
    Case const cases[] = {{5000, {}, {}, 0, 5000},     {5000, 9000, {}, 4999, 5000}, {5000, 1000, 0, 1000, 1001},
                          {5000, 3000, 2000, 3000, 3001}, {5000, 200, 1500.4, 200, 1500}, {1, {}, {}, 0, 1},
                          {5000, -4, 6000, 0, 5000}};
    for (auto const& c : cases) {
        auto r = apply_trim_range(c.d, c.a, c.b);
        EXPECT_EQ(r.start_ms, c.start) << c.d << " " << c.a.value_or(-1);
        EXPECT_EQ(r.end_ms, c.end) << c.d << " " << c.a.value_or(-1);
    }
}

TEST(AfixRealignMapping, StretchAndFullWindow) {
    using tarnik_bridge::W2v2Segment;
    using tarnik_bridge::W2v2Word;
    tarnik_bridge::W2v2AlignResponse stretched{std::vector<W2v2Segment>{
        {0.5, 1.5, "one", std::vector<W2v2Word>{{"one", 0.5, 1.0, 0.9}}}, {1.5, 2.5, "two", std::nullopt}}};
    auto mapped = map_aligned_segments(stretched, 10000, 14000, false);
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_DOUBLE_EQ(mapped[0].start, 10.0);
    EXPECT_DOUBLE_EQ(mapped[0].end, 12.0);
    EXPECT_DOUBLE_EQ(mapped[1].start, 12.0);
    EXPECT_DOUBLE_EQ(mapped[1].end, 14.0);
    ASSERT_EQ(mapped[0].words.size(), 1u);
    EXPECT_DOUBLE_EQ(mapped[0].words[0].end, 11.0);
    EXPECT_EQ(mapped[0].words[0].confidence, 0.9);

    tarnik_bridge::W2v2AlignResponse from_zero{std::vector<W2v2Segment>{{0.0, 1.0, "a", {}}, {1.0, std::nullopt, "b", {}}}};
    mapped = map_aligned_segments(from_zero, 0, 2000, false);
    ASSERT_EQ(mapped.size(), 1u);  // the second has no end: it maps to no length
    EXPECT_DOUBLE_EQ(mapped[0].end, 2.0);

    tarnik_bridge::W2v2AlignResponse full{std::vector<W2v2Segment>{
        {1.0, 5.5, "x", std::vector<W2v2Word>{{"in", 1.0, 2.0, {}}, {"past", 5.2, 5.6, 0.3}}}}};
    mapped = map_aligned_segments(full, 10000, 14000, true);
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_DOUBLE_EQ(mapped[0].start, 11.0);
    EXPECT_DOUBLE_EQ(mapped[0].end, 14.0);
    ASSERT_EQ(mapped[0].words.size(), 1u);  // the word at 5.2 s is clamped to the end and dropped
    EXPECT_FALSE(mapped[0].words[0].confidence);
    EXPECT_TRUE(map_aligned_segments({}, 0, 1000, false).empty());
}

TEST_F(AfixCommandsMedia, RealignEventsAndFallback) {
    std::vector<std::pair<std::string, Json>> events;
    std::mutex mutex;
    commands::testing::CommandTestOptions options;
    options.on_event = [&](platform::shell::EmittedEvent const& e) {
        if (!e.name.starts_with("segment:process:")) return;
        std::lock_guard lock(mutex);
        events.emplace_back(e.name, e.payload);
    };
    make(0, options);
    Json args = {{"projectPath", m_project.dir.string()}, {"trackKey", "1:1"}, {"segmentId", "seg-3"},
                 {"windowStartMs", 10000}, {"windowEndMs", 14000}, {"jobId", "job-9"}, {"text", "new words"},
                 {"afixPath", "mic.wav"}};
    Json answer = call("afix_realign_segment", args);
    ASSERT_TRUE(answer.contains("segments")) << answer.dump();
    EXPECT_EQ(answer["alignment_failed"], true);
    EXPECT_EQ(answer["segments"], (Json::parse(R"([{"start":10.0,"end":14.0,"text":"new words","words":[]}])")));
    ASSERT_TRUE(answer["alignment_error"].is_string());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(events.size(), 3u);
        char const* names[] = {"segment:process:queued", "segment:process:started", "segment:process:completed"};
        Json percents[] = {nullptr, 0, 100};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i].first, names[i]);
            EXPECT_EQ(events[i].second.dump(),
                      Json({{"jobId", "job-9"}, {"trackKey", "1:1"}, {"segmentId", "seg-3"}, {"percent", percents[i]},
                            {"filePath", nullptr}, {"error", nullptr}, {"kind", "retranscribe"}})
                          .dump());
        }
        events.clear();
    }

    fs::create_directories(m_app->data_dir() / "models" / "wav2vec2-base-960h-mlx");
    std::ofstream(m_app->data_dir() / "config.json") << R"({"model_backend":"tarnik","models":{"basics":"basics-macos"}})";
    auto aligner = std::make_shared<FixedAlignRunner>();
    aligner->segments = {{"new", 0.5, 1.5, {{"new", 0.5, 1.0, 0.8}}, std::nullopt},
                         {"words", 1.5, 2.5, {}, std::nullopt}};
    tb::ScopedRunner<tb::W2V2AlignJob> runner(aligner);
    answer = call("afix_realign_segment", args);
    EXPECT_EQ(answer["alignment_failed"], false) << answer.dump();
    EXPECT_EQ(answer["segments"][1]["start"], 12.0);
    ASSERT_EQ(aligner->seen.size(), 1u);
    EXPECT_EQ(aligner->seen[0].audio, (m_project.dir / "mic.wav").string());
    EXPECT_EQ(aligner->seen[0].text, "new words");

    args["windowEndMs"] = 10000;
    EXPECT_EQ(call("afix_realign_segment", args), (Json{{"error", "invalid AFIX realign window (non\u2011positive duration)"}}));
    args["windowEndMs"] = 14000;
    args["text"] = "  ";
    EXPECT_EQ(call("afix_realign_segment", args), (Json{{"error", "missing text for AFIX realign"}}));
    args["text"] = "t";
    args["afixPath"] = " ";
    EXPECT_EQ(call("afix_realign_segment", args), (Json{{"error", "missing afix_path for AFIX realign"}}));
    args["afixPath"] = "gone.wav";
    EXPECT_EQ(call("afix_realign_segment", args),
              (Json{{"error", "AFIX audio input not found for realign: " + (m_project.dir / "gone.wav").string()}}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.size(), 3u);  // the refused calls emitted nothing
}

}  // namespace
}  // namespace fendra::afix
