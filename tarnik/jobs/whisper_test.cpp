#include "tarnik/jobs/whisper.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "tarnik/whisper/testing/tiny_models.h"
#include "tarnik/whisper/transcript.h"

// The progress hook the job looks up by name; the test binary exports it (see CMakeLists.txt).
namespace {
struct HookCall {
    std::string job, stage;
    double processed, total, percent;
};
std::mutex g_hook_mutex;
std::vector<HookCall> g_hook_calls;  // guarded by g_hook_mutex
}  // namespace

extern "C" __attribute__((visibility("default"))) void fendra_whisper_progress(char const* job, char const* stage,
                                                                             double processed, double total,
                                                                             double percent) {
    std::lock_guard lock(g_hook_mutex);
    g_hook_calls.push_back({job, stage, processed, total, percent});
}

namespace tarnik::jobs {
namespace {

namespace stdfs = std::filesystem;
using bridge::TarnikWhisperRequest;

std::vector<HookCall> take_hook_calls() {
    std::lock_guard lock(g_hook_mutex);
    return std::exchange(g_hook_calls, {});
}

std::string read_whisper_bytes(stdfs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Speech-free and short: 16 kHz mono WAVs made by sox.
struct WhisperFixture {
    platform::fs::TempDir temp;
    stdfs::path wav, wav44, stereo, model;
};

WhisperFixture& whisper_fixture() {
    static WhisperFixture f = [] {
        auto temp = platform::fs::TempDir::create("whisper-job");
        EXPECT_TRUE(temp);
        WhisperFixture out{std::move(*temp), {}, {}, {}, {}};
        stdfs::path d = out.temp.path();
        out.wav = d / "tone.wav";
        out.wav44 = d / "tone44.wav";
        out.stereo = d / "stereo.wav";
        std::string cmd = fmt::format(
            "sox -n -r 16000 -c 1 -b 16 '{}' synth 3 sine 440 vol 0.3 && sox -n -r 44100 -c 1 '{}' synth 1 sine 440 && "
            "sox -n -r 16000 -c 2 '{}' synth 1 sine 440",
            out.wav.string(), out.wav44.string(), out.stereo.string());
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        out.model = whisper::testing::tiny_models_dir() / "en";
        return out;
    }();
    return f;
}

TarnikWhisperRequest whisper_request() {
    TarnikWhisperRequest r;
    r.input = whisper_fixture().wav.string();
    r.model = whisper_fixture().model.string();
    r.whisperAssetsDir = whisper::testing::assets_dir().string();
    r.chunks = 1;
    r.temperature = 0.5f;  // one decoding attempt per window: the random model never passes the thresholds
    return r;
}

// Aligner and detector fakes that answer the way the real ones do.
WhisperJobPeers whisper_peers(std::vector<WhisperAlignedSegment> aligned = {}, bool echo = true,
                      std::vector<WhisperAlignInput>* seen = nullptr) {
    WhisperJobPeers p;
    p.detector = [](auto const&, auto const&) -> Result<std::vector<whisper::WhisperVADSegment>> {
        return std::vector<whisper::WhisperVADSegment>{{0.5, 2.5}};
    };
    p.aligner = [aligned, echo, seen](stdfs::path const&, std::vector<WhisperAlignInput> const& in,
                                      std::span<float const>, std::string const&,
                                      WhisperAlignOptions const&) -> Result<std::vector<WhisperAlignedSegment>> {
        if (seen) *seen = in;
        if (!echo) return aligned;
        std::vector<WhisperAlignedSegment> out;
        for (auto const& s : in) out.push_back({s.start + 0.25, s.end, s.text + "!", {}});
        for (size_t i = 0; i < out.size() && i < aligned.size(); ++i) out[i].words = aligned[i].words;
        return out;
    };
    return p;
}

struct WhisperCheckCase {
    char const* name;
    std::function<void(TarnikWhisperRequest&)> edit;
    std::function<std::string()> error;
};
class WhisperJobChecks : public ::testing::TestWithParam<WhisperCheckCase> {};
TEST_P(WhisperJobChecks, InOrder) {
    auto const& c = GetParam();
    auto r = whisper_request();
    c.edit(r);
    auto out = run_whisper(r, whisper_peers());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error());
}
INSTANTIATE_TEST_SUITE_P(
    All, WhisperJobChecks,
    ::testing::Values(
        WhisperCheckCase{"input_missing",
                  [](auto& r) {
                      r.input = "/nonexistent/a.wav";
                      r.model = "/nonexistent/m";
                  },
                  [] { return std::string("Input audio file not found at path: /nonexistent/a.wav"); }},
        WhisperCheckCase{"model_not_directory", [](auto& r) { r.model = whisper_fixture().wav.string(); },
                  [] { return "Model path must be an existing directory: " + whisper_fixture().wav.string(); }},
        WhisperCheckCase{"output_folder_missing",
                  [](auto& r) {
                      r.output = "/nonexistent/dir/t.json";
                      r.task = "bogus";
                  },
                  [] { return std::string("Output directory does not exist: /nonexistent/dir"); }},
        WhisperCheckCase{"task_with_space", [](auto& r) { r.task = " transcribe"; },
                  [] { return std::string("Unsupported task:  transcribe. Expected transcribe or translate."); }},
        WhisperCheckCase{"task_empty", [](auto& r) { r.task = ""; },
                  [] { return std::string("Unsupported task: . Expected transcribe or translate."); }},
        WhisperCheckCase{"vad_model_unknown",
                  [](auto& r) {
                      r.vadModel = "  WebRTC\n";
                      r.wav2vec2BeamWidth = 0;
                  },
                  [] { return std::string("Unsupported VAD model: WebRTC"); }},
        WhisperCheckCase{"beam_zero_without_aligner", [](auto& r) { r.wav2vec2BeamWidth = 0; },
                  [] { return std::string("wav2vec2BeamWidth must be >= 1"); }},
        WhisperCheckCase{"batch_zero", [](auto& r) { r.wav2vec2BatchSize = 0; },
                  [] { return std::string("wav2vec2BatchSize must be >= 1"); }},
        WhisperCheckCase{"silero_without_package", [](auto& r) { r.vadModel = " Silero "; },
                  [] { return std::string("vadModelPath is required when vadModel is set to silero."); }},
        WhisperCheckCase{"wrong_rate",
                  [](auto& r) {
                      r.input = whisper_fixture().wav44.string();
                      r.output = (whisper_fixture().temp.path() / "never.json").string();
                  },
                  [] { return std::string("Expected 16 kHz mono WAV. Got sampleRate=44100.0, channels=1."); }},
        WhisperCheckCase{"stereo", [](auto& r) { r.input = whisper_fixture().stereo.string(); },
                  [] { return std::string("Expected 16 kHz mono WAV. Got sampleRate=16000.0, channels=2."); }},
        WhisperCheckCase{"aligner_folder_missing", [](auto& r) { r.wav2vec2ModelDir = "/nonexistent/w2v"; },
                  [] { return std::string("wav2vec2 model path must be an existing directory: /nonexistent/w2v"); }}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(WhisperJob, FileReplyAndProgress) {
    stdfs::path out = whisper_fixture().temp.path() / "out.json";
    auto r = whisper_request();
    r.output = out.string();
    r.debugInfo = true;
    r.jobId = "job-7";
    r.logProgressToStdout = true;
    r.task = "TRANSLATE";
    r.bestOf = 0;
    take_hook_calls();
    ::testing::internal::CaptureStdout();
    auto reply = run_whisper(r, whisper_peers());
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->outputPath, out.string());
    EXPECT_EQ(reply->segmentCount, int64_t(reply->segments.size()));
    EXPECT_FALSE(stdfs::exists(whisper_fixture().temp.path() / "never.json"));

    auto file = whisper::readTranscriptFile(read_whisper_bytes(out));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->text, reply->text);
    EXPECT_EQ(file->segments.size(), reply->segments.size());
    EXPECT_EQ(file->language, "en");
    EXPECT_EQ(file->alignmentMethod, "none");
    EXPECT_EQ(file->precision, "fp16");
    EXPECT_EQ(file->audio, whisper_fixture().wav.string());
    EXPECT_EQ(file->model, whisper_fixture().model.string());
    for (auto const& s : file->segments) EXPECT_TRUE(s.tokens);

    auto calls = take_hook_calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front().stage, "transcribing");
    EXPECT_EQ(calls[calls.size() - 2].stage, "writing_output");
    EXPECT_EQ(calls.back().stage, "completed");
    EXPECT_EQ(calls.back().percent, 100);
    EXPECT_EQ(calls.back().processed, 3.0);
    for (auto const& c : calls) EXPECT_EQ(c.job, "job-7");
    EXPECT_NE(printed.find("[whisper-progress] stage=completed percent=100 processed=3.00s total=3.00s\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[whisper-progress] stage=writing_output percent=99 processed=3.00s total=3.00s\n"),
              std::string::npos);

    // No output: no file, no path, still "completed"; no job id: no hook calls.
    auto bare = whisper_request();
    bare.logProgressToStdout = true;
    ::testing::internal::CaptureStdout();
    auto no_file = run_whisper(bare, whisper_peers());
    printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(no_file) << no_file.error();
    EXPECT_FALSE(no_file->outputPath);
    EXPECT_NE(printed.find("stage=completed"), std::string::npos);
    EXPECT_TRUE(take_hook_calls().empty());
}

TEST(WhisperJob, HookClamps) {
    take_hook_calls();
    emitWhisperProgress(std::string("j"), "transcribing", -5, 20, 100);
    emitWhisperProgress(std::string("j"), "transcribing", 30, 20, -1);
    emitWhisperProgress(std::string("j"), "completed", 5, -3, 250);
    emitWhisperProgress(std::string(""), "completed", 5, 10, 50);
    emitWhisperProgress(std::nullopt, "completed", 5, 10, 50);
    auto calls = take_hook_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].processed, 0);
    EXPECT_EQ(calls[0].percent, 99);
    EXPECT_EQ(calls[1].processed, 20);
    EXPECT_EQ(calls[1].percent, 0);
    EXPECT_EQ(calls[2].total, 0);
    EXPECT_EQ(calls[2].processed, 0);
    EXPECT_EQ(calls[2].percent, 100);
    EXPECT_EQ(whisperProgressLine("transcribing", -1.005, 2, 99.5), "[whisper-progress] stage=transcribing percent=100 processed=-1.00s total=2.00s");
}

TEST(WhisperJob, RetimingRules) {
    stdfs::path w2v = whisper_fixture().temp.path() / "w2v";
    stdfs::create_directories(w2v);
    auto r = whisper_request();
    r.wav2vec2ModelDir = w2v.string();
    r.wordTimestamps = true;  // switched off: the aligner times the words
    r.output = (whisper_fixture().temp.path() / "aligned.json").string();
    // The fake answers one segment per input, moved and marked; it gives the first segment three
    // words: one timed, one without an end, one without a score.
    std::vector<WhisperAlignInput> seen;
    std::vector<WhisperAlignedSegment> words{
        {0, 0, "", {{"a", 0.5, 0.75, 0.9}, {"b", 0.75, std::nullopt, 0.5}, {"c", 0.8, 0.9, std::nullopt}}}};
    auto aligned = run_whisper(r, whisper_peers(words, true, &seen));
    ASSERT_TRUE(aligned) << aligned.error();
    ASSERT_EQ(aligned->segments.size(), seen.size());
    ASSERT_FALSE(seen.empty()) << "the tiny model gave no segment";
    EXPECT_EQ(aligned->segments[0].text, seen[0].text + "!");
    EXPECT_DOUBLE_EQ(aligned->segments[0].start, seen[0].start + 0.25);
    EXPECT_FALSE(aligned->segments[0].tokens.empty());  // the session's token ids stay
    ASSERT_TRUE(aligned->segments[0].words);
    ASSERT_EQ(aligned->segments[0].words->size(), 2u);
    EXPECT_EQ((*aligned->segments[0].words)[1].word, "c");
    EXPECT_EQ((*aligned->segments[0].words)[1].confidence, 0.0);
    for (size_t i = 1; i < aligned->segments.size(); ++i) EXPECT_FALSE(aligned->segments[i].words);
    auto file = whisper::readTranscriptFile(read_whisper_bytes(*r.output));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->alignmentMethod, "wav2vec2-ctc");

    // No timed word kept: "none". A different count: the session's segments stay, untimed.
    auto untimed = run_whisper(r, whisper_peers({{0, 0, "", {{"x", std::nullopt, 1.0, 1.0}}}}));
    ASSERT_TRUE(untimed);
    EXPECT_EQ(whisper::readTranscriptFile(read_whisper_bytes(*r.output))->alignmentMethod, "none");
    auto other = run_whisper(r, whisper_peers(std::vector<WhisperAlignedSegment>(1), false, &seen));
    ASSERT_TRUE(other);
    ASSERT_EQ(other->segments.size(), seen.size());
    if (seen.size() != 1) {
        EXPECT_EQ(other->segments[0].text, seen[0].text);
        EXPECT_FALSE(other->segments[0].words);
        EXPECT_EQ(whisper::readTranscriptFile(read_whisper_bytes(*r.output))->alignmentMethod, "none");
    }
}

// The runtime's own aligner on the tiny wav2vec2 folder: random weights, so only the merge is
// checked: one aligned segment per transcript segment, timed words, the label.
TEST(WhisperJob, RetimesWithTheWav2vec2FolderModel) {
    auto r = whisper_request();
    r.wav2vec2ModelDir = std::string(FENDRA_SOURCE_DIR) + "/testdata/wav2vec2/group_postnorm";
    r.output = (whisper_fixture().temp.path() / "w2v2.json").string();
    auto peers_with_aligner = defaultWhisperPeers();
    std::vector<WhisperAlignInput> seen;
    auto aligner = peers_with_aligner.aligner;
    peers_with_aligner.aligner = [&](auto const& dir, auto const& in, auto samples, auto const& lang, auto const& o) {
        seen = in;
        EXPECT_EQ(o.beamWidth, 2);
        EXPECT_EQ(o.batchSize, 4);
        return aligner(dir, in, samples, lang, o);
    };
    auto out = run_whisper(r, peers_with_aligner);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->segments.size(), seen.size());
    auto file = whisper::readTranscriptFile(read_whisper_bytes(*r.output));
    ASSERT_TRUE(file);
    bool timed = false;
    for (auto const& s : out->segments)
        if (s.words)
            for (auto const& w : *s.words) {
                timed = true;
                EXPECT_LE(w.start, w.end);
            }
    EXPECT_EQ(file->alignmentMethod, timed ? "wav2vec2-ctc" : "none");
}

}  // namespace
}  // namespace tarnik::jobs
