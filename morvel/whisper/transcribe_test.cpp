// The entry: its checks in order, the short and long routes at 30 s, the precision labels, the
// audio decoder's error; whole transcriptions of espeak-ng speech on the tiny random folders
// through morvel-transcribe; every attempt rejected with the default thresholds; memory over ten
// calls.

#include "morvel/whisper/transcribe.h"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvel/audio/log.h"
#include "morvel/whisper/transcribe_test_util.h"
#include "platform/fs/temp_dir.h"

namespace morvel::whisper::transcribe {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

class TempFolder {
public:
    TempFolder() {
        auto t = platform::fs::TempDir::create("morvel-entry");
        EXPECT_TRUE(t) << t.error();
        m_dir.emplace(std::move(*t));
    }
    fs::path path() const { return m_dir->path(); }

private:
    std::optional<platform::fs::TempDir> m_dir;
};

TEST(TranscribeEntry, ChecksInOrder) {
    TempFolder tmp;
    fs::path const d = tmp.path();
    fs::create_directories(d / "model");
    for (char const* name : {"a.WAV", "noext", ".wav", "a.b.wav", "a.mp3"}) std::ofstream(d / name) << "x";
    struct Row {
        std::string model, audio, text;
    };
    std::string const model = (d / "model").string();
    for (auto const& r : std::vector<Row>{
             {(d / "none").string(), (d / "none.mp3").string(),
              "Model loading failed: Model path does not exist: " + (d / "none").string()},
             {model, (d / "none.mp3").string(), "Audio processing failed: Audio file does not exist: " + (d / "none.mp3").string()},
             {model, (d / "a.WAV").string(), "Audio processing failed: Only WAV audio files are supported"},
             {model, (d / "noext").string(), "Audio processing failed: Only WAV audio files are supported"},
             {model, (d / ".wav").string(), "Audio processing failed: Only WAV audio files are supported"},
             {model, (d / "a.mp3").string(), "Audio processing failed: Only WAV audio files are supported"},
             // Past the extension check: the empty model folder is the next failure.
             {model, (d / "a.b.wav").string(),
              "Model loading failed: Failed to load model data: Model error: Failed to load model config: " +
                  (d / "model" / "config.json").string() + ": No such file or directory"}}) {
        TranscribeOptions o;
        o.model = r.model;
        o.audio = r.audio;
        auto const done = transcribe(o);
        ASSERT_FALSE(done) << r.audio;
        EXPECT_EQ(done.error().text(), r.text);
    }
}

// Tiny random folders with a short generation budget, so a window decodes in a moment.
fs::path tiny_folder(char const* dtype) {
    auto const f = morvel::test::whisper_folder(fmt::format("tiny-{}-ml24", dtype), {"--dtype", dtype, "--max-length", "24"});
    EXPECT_TRUE(f) << f.error();
    return f ? *f : fs::path();
}

void sox(std::vector<std::string> args) {
    auto done = morvel::test::run_tool("/usr/bin/sox", std::move(args));
    ASSERT_TRUE(done) << done.error();
}

// Thresholds every attempt passes, one temperature.
TranscribeOptions accepting(fs::path const& model, fs::path const& audio) {
    TranscribeOptions o;
    o.model = model.string();
    o.audio = audio.string();
    o.temperature = 0.0f;
    o.log_prob_threshold = -1e9f;
    o.compression_ratio_threshold = 1e9f;
    o.no_speech_threshold = 2.0f;
    o.word_timestamps = true;
    o.fp32 = true;
    return o;
}

TEST(TranscribeEntryMedia, RoutesLabelsAndAudioErrors) {
    TempFolder tmp;
    fs::path const d = tmp.path();
    sox({"-r", "16000", "-n", "-r", "16000", "-c", "1", "-b", "16", (d / "short.wav").string(), "synth", "480000s", "pinknoise"});
    sox({"-r", "16000", "-n", "-r", "16000", "-c", "1", "-b", "16", (d / "long.wav").string(), "synth", "480001s", "pinknoise"});
    std::ofstream(d / "text.wav") << "this is text, not audio\n";

    auto o = accepting(tiny_folder("F32"), d / "short.wav");
    o.vad_model_dir = (d / "no-vad").string();  // short audio never touches it
    o.output = (d / "short.json").string();
    auto const short_doc = transcribe(o);
    ASSERT_TRUE(short_doc) << short_doc.error().text();
    auto const doc = OJson::parse(*short_doc);
    EXPECT_EQ(doc.at("vad_enabled"), false);
    EXPECT_EQ(doc.at("timelogs").at("vad"), 0.0);
    EXPECT_EQ(doc.at("audioDuration"), 30.0);
    EXPECT_EQ(doc.at("precision"), "fp32");
    EXPECT_EQ(doc.at("backend"), "fusion-webgpu-fp32");
    EXPECT_EQ(doc.at("transcribeDevice"), "DefaultDevice");
    EXPECT_EQ(doc.at("variant"), "tensor");
    EXPECT_EQ(morvel::test::file_text(*o.output), *short_doc);

    o.audio = (d / "long.wav").string();
    auto const missing_vad = transcribe(o);
    ASSERT_FALSE(missing_vad);
    EXPECT_EQ(missing_vad.error().text(), "Audio processing failed: VAD detection failed: Silero VAD model dir does "
                                          "not exist: " + (d / "no-vad").string());
    auto const vad = morvel::test::silero_folder();
    ASSERT_TRUE(vad) << vad.error();
    o.vad_model_dir = vad->string();
    auto const long_doc = transcribe(o);
    ASSERT_TRUE(long_doc) << long_doc.error().text();
    EXPECT_EQ(OJson::parse(*long_doc).at("vad_enabled"), true);

    auto h = accepting(tiny_folder("F16"), d / "short.wav");
    h.fp32 = false;
    auto const half = transcribe(h);
    ASSERT_TRUE(half) << half.error().text();
    EXPECT_EQ(OJson::parse(*half).at("precision"), "fp16");
    EXPECT_EQ(OJson::parse(*half).at("backend"), "fusion-webgpu-fp16");

    o.audio = (d / "text.wav").string();
    auto const text = transcribe(o);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().text().starts_with("Audio processing failed: Failed to load audio: ffmpeg failed: "))
        << text.error().text();
}

TEST(TranscribeEntryMedia, DefaultThresholdsRejectEveryAttempt) {
    TempFolder tmp;
    auto const audio = tmp.path() / "speech.wav";
    ASSERT_TRUE(morvel::test::speech_wav(audio, 8.0));
    TranscribeOptions o;
    o.model = tiny_folder("F32").string();
    o.audio = audio.string();
    o.output = (tmp.path() / "out.json").string();
    o.word_timestamps = true;
    int attempts = 0;
    morvel::set_log_observer([&](platform::shell::LogLevel, std::string_view, std::string_view message) {
        if (message == "Starting token generation loop (incremental)") ++attempts;
    });
    auto const done = transcribe(o);
    morvel::set_log_observer({});
    ASSERT_TRUE(done) << done.error().text();
    auto const doc = OJson::parse(*done);
    EXPECT_EQ(attempts, 6);
    EXPECT_EQ(doc.at("text"), "");
    EXPECT_TRUE(doc.at("segments").empty());
}

long resident_kb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(TranscribeEntryMedia, TenCallsKeepMemoryFlat) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's quarantine keeps freed blocks resident by design, so resident size says nothing
    // about what the calls keep; the leak checker covers that run instead.
    GTEST_SKIP() << "resident memory is not a measure under AddressSanitizer";
#endif
    TempFolder tmp;
    auto const audio = tmp.path() / "speech.wav";
    ASSERT_TRUE(morvel::test::speech_wav(audio, 5.0));
    auto o = accepting(tiny_folder("F32"), audio);
    o.output = (tmp.path() / "out.json").string();
    long after_two = 0;
    for (int i = 0; i < 10; ++i) {
        auto const done = transcribe(o);
        ASSERT_TRUE(done) << done.error().text();
        if (i == 1) after_two = resident_kb();
    }
    EXPECT_LT(resident_kb() - after_two, 32 * 1024) << "kB after two calls: " << after_two;
}

// --- morvel-transcribe from end to end ---------------------------------------------------------

struct Run {
    int exit_code = -1;
    std::string out, err;
};

Run cli(std::vector<std::string> args) {
    auto r = platform::process::run({std::string(FENDRA_BUILD_DIR) + "/morvel/commands/morvel-transcribe", std::move(args)});
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    return Run{int(r->exit_code.value_or(-1)), r->stdout_bytes, r->stderr_bytes};
}

// Keys in ascending byte order at every level.
bool keys_sorted(OJson const& v) {
    if (v.is_array()) {
        for (auto const& e : v)
            if (!keys_sorted(e)) return false;
        return true;
    }
    if (!v.is_object()) return true;
    std::string previous;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first && !(previous < it.key())) return false;
        previous = it.key();
        first = false;
        if (!keys_sorted(it.value())) return false;
    }
    return true;
}

struct EndToEnd {
    char const* name;
    char const* dtype;
    bool fp32;
    double seconds;
};

class MorvelTranscribeMedia : public ::testing::TestWithParam<EndToEnd> {};

TEST_P(MorvelTranscribeMedia, SpeechThroughTheCommandLine) {
    auto const& c = GetParam();
    TempFolder tmp;
    auto const audio = tmp.path() / "speech.wav";
    ASSERT_TRUE(morvel::test::speech_wav(audio, c.seconds));
    auto const vad = morvel::test::silero_folder();
    ASSERT_TRUE(vad) << vad.error();
    auto const model = tiny_folder(c.dtype);
    auto const srt = tmp.path() / "out.srt", log = tmp.path() / "log.json";
    std::vector<std::string> args{audio.string(), "--model", model.string(), "--vad-model-dir", vad->string(),
                                  "--temperature", "0", "--log-prob-threshold", "-1e9", "--compression-ratio-threshold",
                                  "1e9", "--no-speech-threshold", "2", "--word-timestamps", "--include-tokens",
                                  "--format", "srt", "--output", srt.string(), "--logfile", log.string()};
    if (c.fp32) args.push_back("--fp32");
    auto const run = cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");  // the result went to the file, and no progress lines were asked for

    std::string const text = morvel::test::file_text(log);
    auto const doc = OJson::parse(text);
    EXPECT_TRUE(keys_sorted(doc));
    EXPECT_EQ(doc.at("vad_enabled"), c.seconds > 30);
    EXPECT_EQ(doc.at("precision"), c.fp32 ? "fp32" : "fp16");
    double const duration = doc.at("audioDuration").get<double>();
    ASSERT_FALSE(doc.at("segments").empty()) << text;
    size_t words = 0;
    double last_word_end = 0.0, last_start = 0.0;
    for (auto const& s : doc.at("segments")) {
        double const start = s.at("start").get<double>(), end = s.at("end").get<double>();
        ASSERT_TRUE(std::isfinite(start) && std::isfinite(end)) << s.dump();
        EXPECT_LE(start, end);
        EXPECT_GE(start, last_start);
        EXPECT_LE(end, duration + 0.05);
        last_start = start;
        // Generated ids of one window: at most max_length (24) minus the 3 initial tokens.
        EXPECT_LE(s.at("tokens").size(), 21u);
        for (auto const& w : s.at("words")) {
            double const ws = w.at("start").get<double>(), we = w.at("end").get<double>();
            ASSERT_TRUE(std::isfinite(ws) && std::isfinite(we));
            EXPECT_LE(ws, we);
            EXPECT_GE(ws, start);
            EXPECT_LE(we, end);
            EXPECT_GE(ws, last_word_end - 1e-9) << "words of neighbouring chunks overlap: " << w.dump();
            last_word_end = we;
            float const confidence = w.at("confidence").get<float>();
            EXPECT_TRUE(confidence >= 0.0f && confidence <= 1.0f);
            ++words;
        }
    }
    std::string const cues = morvel::test::file_text(srt);
    size_t arrows = 0;
    for (size_t at = 0; (at = cues.find(" --> ", at)) != std::string::npos; at += 5) ++arrows;
    EXPECT_EQ(arrows, words);
    EXPECT_GT(words, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, MorvelTranscribeMedia,
                         ::testing::Values(EndToEnd{"f32_file_f32_engine_20_s", "F32", true, 20},
                                           EndToEnd{"f16_file_f16_engine_20_s", "F16", false, 20},
                                           EndToEnd{"f32_file_f16_engine_70_s", "F32", false, 70},
                                           EndToEnd{"f16_file_f32_engine_70_s", "F16", true, 70}),
                         [](auto const& i) { return std::string(i.param.name); });

TEST(MorvelTranscribeMedia, ExitCodesAndStreamLines) {
    TempFolder tmp;
    auto const audio = tmp.path() / "speech.wav";
    ASSERT_TRUE(morvel::test::speech_wav(audio, 4.0));
    auto const model = tiny_folder("F32");
    auto const usage = cli({audio.string()});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_TRUE(usage.err.starts_with("morvel-transcribe: --model is missing\nusage: ")) << usage.err;
    auto const failed = cli({(tmp.path() / "none.wav").string(), "--model", model.string()});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "Audio processing failed: Audio file does not exist: " + (tmp.path() / "none.wav").string() + "\n");
    auto const streamed = cli({audio.string(), "--model", model.string(), "--fp32", "--stream-json", "--temperature",
                               "0", "--log-prob-threshold", "-1e9", "--compression-ratio-threshold", "1e9"});
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    std::vector<std::string> lines;
    std::string_view rest = streamed.out;
    for (size_t at; (at = rest.find('\n')) != std::string_view::npos && !rest.starts_with("{\n"); rest.remove_prefix(at + 1))
        lines.emplace_back(rest.substr(0, at));
    ASSERT_EQ(lines.size(), 4u) << streamed.out;
    EXPECT_EQ(lines[0], R"({"completed_chunks":0,"total_chunks":1,"type":"info"})");
    EXPECT_EQ(lines[1], R"({"completed_chunks":1,"total_chunks":1,"type":"info"})");
    EXPECT_TRUE(lines[2].starts_with(R"({"segment":{"avg_logprob":)")) << lines[2];
    EXPECT_EQ(lines[3], R"({"type":"complete"})");
    // The result document follows on standard output, with one line break after it.
    EXPECT_TRUE(rest.ends_with("}\n"));
    EXPECT_NO_THROW((void)OJson::parse(rest));
}

}  // namespace
}  // namespace morvel::whisper::transcribe
