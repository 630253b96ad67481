// Long audio: chunks from injected speech spans (with sox noise and silence tails), and the chunk
// loop on a scripted window transcriber: offsets, the overlap's words, languages, carried tokens,
// the first-chunk-only stop and the progress lines.

#include "morvel/whisper/vad.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace morvel::whisper::vad {
namespace {

using result::TranscriptionResult;
using result::TranscriptionSegment;
using result::WordTimestamp;
using silero_vad::SpeechSpan;

constexpr uint64_t L = 480000, V = 80000;

// `speech_s` seconds of a loud tone followed by a tail from sox ("pinknoise", "silence" or none).
std::vector<float> audio(double speech_s, char const* tail, double tail_s) {
    std::vector<float> out(size_t(speech_s * 16000));
    for (size_t i = 0; i < out.size(); ++i) out[i] = 0.3f * float(std::sin(double(i) * 0.05));
    if (tail_s <= 0) return out;
    auto tmp = platform::fs::TempDir::create("morvel-vad");
    EXPECT_TRUE(tmp);
    auto const file = tmp->path() / "tail.f32";
    std::vector<std::string> args{"-n", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                                  file.string()};
    if (std::string(tail) == "pinknoise") args.insert(args.end(), {"synth", fmt::format("{}", tail_s), "pinknoise", "vol", "0.05"});
    else args.insert(args.end(), {"trim", "0", fmt::format("{}", tail_s)});
    auto done = platform::process::run({"/usr/bin/sox", args});
    EXPECT_TRUE(done && done->success()) << (done ? done->stderr_bytes : done.error());
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t const n = bytes.size() / 4;
    size_t const at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, bytes.data(), n * 4);
    return out;
}

struct ChunkCase {
    char const* name;
    double speech_s;
    char const* tail;
    double tail_s;
    std::vector<SpeechSpan> spans;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
};

class LongAudioChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(LongAudioChunks, Table) {
    auto const& c = GetParam();
    auto const samples = audio(c.speech_s, c.tail, c.tail_s);
    auto const chunks = build_chunks(c.spans, samples, L, V, 16000.0f);
    std::vector<std::pair<uint64_t, uint64_t>> bounds;
    for (auto const& ch : chunks) {
        bounds.emplace_back(ch.start_sample, ch.end_sample);
        EXPECT_EQ(ch.samples.size(), ch.end_sample - ch.start_sample);
        EXPECT_EQ(ch.start_time, float(ch.start_sample) / 16000.0f);
        EXPECT_EQ(ch.end_time, float(ch.end_sample) / 16000.0f);
        EXPECT_EQ(ch.samples.front(), samples[ch.start_sample]);
    }
    EXPECT_EQ(bounds, c.chunks);
}

INSTANTIATE_TEST_SUITE_P(
    All, LongAudioChunks,
    ::testing::Values(
        ChunkCase{"continuous_45_s", 45, "", 0, {{0.0f, 45.0f}}, {{0, 480000}, {400000, 720000}}},
        ChunkCase{"exactly_30_s", 30, "", 0, {{0.0f, 30.0f}}, {{0, 480000}}},
        ChunkCase{"noise_tail_joins", 40, "pinknoise", 6, {{0.0f, 41.0f}}, {{0, 480000}, {400000, 736000}}},
        ChunkCase{"long_noise_tail_dropped", 40, "pinknoise", 12, {{0.0f, 41.0f}}, {{0, 480000}, {400000, 656000}}},
        ChunkCase{"silent_tail_dropped", 40, "silence", 6, {{0.0f, 41.0f}}, {{0, 480000}, {400000, 656000}}},
        // The second chunk is a full 30 s: the audible tail becomes a chunk of its own, 5 s before
        // that chunk's end, instead of passing the 3000-frame window.
        ChunkCase{"tail_past_the_window_is_its_own_chunk", 55, "pinknoise", 5, {{0.0f, 55.0f}},
                  {{0, 480000}, {400000, 880000}, {800000, 960000}}},
        ChunkCase{"end_rounded_past_the_audio", 10.06, "", 0, {{0.0f, 10.1f}}, {{0, 160960}}},
        ChunkCase{"two_spans", 40, "", 0, {{1.0f, 5.0f}, {10.0f, 40.0f}},
                  {{16000, 80000}, {160000, 640000}}},
        ChunkCase{"no_speech", 40, "pinknoise", 5, {}, {}}),
    [](auto const& i) { return std::string(i.param.name); });

// Chunk bounds only; the scripted window never reads the samples.
std::vector<AudioChunk> chunks_at(std::vector<std::pair<double, double>> const& bounds) {
    std::vector<AudioChunk> out;
    for (auto const& [a, b] : bounds) {
        AudioChunk c;
        c.start_sample = uint64_t(a * 16000);
        c.end_sample = uint64_t(b * 16000);
        c.start_time = float(c.start_sample) / 16000.0f;
        c.end_time = float(c.end_sample) / 16000.0f;
        c.samples.assign(c.end_sample - c.start_sample, 0.0f);
        out.push_back(std::move(c));
    }
    return out;
}

// A window that "hears" one word per second ("w0", "w1", ... by absolute second), with the
// language and tokens given, and records the options it was called with.
struct ScriptedWindow {
    std::vector<commands::TranscribeOptions> calls;
    std::vector<std::optional<std::string>> languages;
    bool with_words = true;

    WindowTranscriber bind(std::vector<AudioChunk> const& chunks) {
        return [this, &chunks](std::span<float const> samples, commands::TranscribeOptions const& o)
                   -> std::expected<TranscriptionResult, WhisperError> {
            size_t const i = calls.size();
            calls.push_back(o);
            double const start = double(chunks[i].start_time), length = double(samples.size()) / 16000.0;
            TranscriptionResult r;
            TranscriptionSegment s;
            std::vector<WordTimestamp> words;
            for (double t = std::ceil(start) - start; t + 0.5 <= length; t += 1.0)
                words.push_back({fmt::format("w{}", int(std::lround(start + t))), t, t + 0.5, 0.5f});
            std::string text;
            for (auto const& w : words) text += (text.empty() ? "" : " ") + w.word;
            s.text = text;
            s.start = words.front().start;
            s.end = words.back().end;
            if (with_words) s.words = words;
            r.text = text;
            r.segments.push_back(s);
            r.decided_language = i < languages.size() ? languages[i] : std::nullopt;
            r.language = r.decided_language.value_or("en");
            r.tokens = std::vector<uint32_t>{uint32_t(100 + i), uint32_t(200 + i)};
            r.normalize_time = 0.5;
            return r;
        };
    }
};

TEST(LongAudioTranscription, OffsetsOverlapWordsLanguageAndTokens) {
    auto const transcriber = VadFirstTranscriber::for_job("/unused", false);
    auto const chunks = chunks_at({{0, 30}, {25, 45}, {50, 55}});
    ScriptedWindow window;
    window.languages = {std::string("fr"), std::string("de")};
    commands::TranscribeOptions options;
    options.word_timestamps = true;
    options.carry_previous_tokens = true;
    options.initial_prompt = "first only";
    options.prompt_tokens = std::vector<int32_t>{1, 2};
    double normalize = 0, inference = 0;
    auto const r = transcriber.transcribe_audio_with_chunks(options, chunks, window.bind(chunks), normalize, inference);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(normalize, 1.5);
    EXPECT_GE(inference, 0.0);

    // The overlap 25..30 is split at 27.5: w25..w27 from the first chunk, w28..w30 from the second.
    ASSERT_EQ(r->segments.size(), 3u);
    std::vector<std::string> words;
    double last_end = -1;
    for (size_t k = 0; k < r->segments.size(); ++k) {
        auto const& s = r->segments[k];
        for (auto const& w : *s.words) {
            words.push_back(w.word);
            EXPECT_GE(w.start, last_end) << w.word;  // neighbours never overlap
            last_end = w.end;
            EXPECT_GE(w.start, double(chunks[k].start_time));
            EXPECT_LE(w.end, double(chunks[k].end_time));
            EXPECT_EQ(w.word, fmt::format("w{}", int(std::lround(w.start))));  // shifted by the chunk start
        }
        EXPECT_EQ(s.start, s.words->front().start);
        EXPECT_EQ(s.end, s.words->back().end);
    }
    std::vector<std::string> expected;
    for (int t = 0; t <= 44; ++t) expected.push_back(fmt::format("w{}", t));
    for (int t = 50; t <= 54; ++t) expected.push_back(fmt::format("w{}", t));
    EXPECT_EQ(words, expected);
    EXPECT_TRUE(r->segments[0].text.starts_with("W0 w1"));  // rebuilt through the display normaliser
    EXPECT_TRUE(r->segments[0].text.ends_with("w27"));
    EXPECT_TRUE(r->segments[1].text.starts_with("W28 w29"));
    EXPECT_EQ(r->text, r->segments[0].text + " " + r->segments[1].text + " " + r->segments[2].text);

    // The first chunk's language is imposed on later chunks; prompts: the first chunk keeps the
    // caller's, later ones get the carried tokens and no prompt text.
    EXPECT_EQ(r->language, "fr");
    ASSERT_EQ(window.calls.size(), 3u);
    EXPECT_FALSE(window.calls[0].language);
    EXPECT_EQ(window.calls[1].language, "fr");
    EXPECT_EQ(window.calls[2].language, "fr");
    EXPECT_EQ(window.calls[0].initial_prompt, "first only");
    EXPECT_EQ(window.calls[0].prompt_tokens, (std::vector<int32_t>{1, 2}));
    EXPECT_FALSE(window.calls[1].initial_prompt);
    EXPECT_EQ(window.calls[1].prompt_tokens, (std::vector<int32_t>{100, 200}));
    EXPECT_EQ(window.calls[2].prompt_tokens, (std::vector<int32_t>{100, 200, 101, 201}));
    EXPECT_FALSE(r->tokens.has_value());
    EXPECT_EQ(r->normalize_time, 0.0);
}

TEST(LongAudioTranscription, WithoutWordTimesBothTextsStay) {
    auto const transcriber = VadFirstTranscriber::for_job("/unused", false);
    auto const chunks = chunks_at({{0, 30}, {25, 45}});
    ScriptedWindow window;
    window.with_words = false;
    commands::TranscribeOptions options;
    double normalize = 0, inference = 0;
    auto const r = transcriber.transcribe_audio_with_chunks(options, chunks, window.bind(chunks), normalize, inference);
    ASSERT_TRUE(r);
    EXPECT_NE(r->text.find("w29 w25"), std::string::npos) << r->text;  // the overlap twice, as described
    // No language was found: "en" is the result's, and nothing is imposed on the second chunk.
    EXPECT_EQ(r->language, "en");
    EXPECT_FALSE(window.calls[1].language);
    EXPECT_FALSE(window.calls[1].prompt_tokens);
}

TEST(LongAudioTranscription, FirstChunkOnlyNoChunksAndErrors) {
    auto const transcriber = VadFirstTranscriber::for_job("/unused", true);
    auto const chunks = chunks_at({{0, 30}, {25, 45}});
    ScriptedWindow window;
    commands::TranscribeOptions options;
    options.first_chunk_only = true;
    double normalize = 0, inference = 0;
    ::testing::internal::CaptureStdout();
    auto const r = transcriber.transcribe_audio_with_chunks(options, chunks, window.bind(chunks), normalize, inference);
    std::string const out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_EQ(window.calls.size(), 1u);
    EXPECT_TRUE(out.starts_with("{\"completed_chunks\":1,\"total_chunks\":2,\"type\":\"info\"}\n{\"segment\":"))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_TRUE(r->text.ends_with("w29"));

    options.first_chunk_only = false;
    options.language = "es";
    auto const none = transcriber.transcribe_audio_with_chunks(options, {}, window.bind(chunks), normalize, inference);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text, "");
    EXPECT_TRUE(none->segments.empty());
    EXPECT_EQ(none->language, "es");

    auto failing = [](std::span<float const>, commands::TranscribeOptions const&)
        -> std::expected<TranscriptionResult, WhisperError> { return std::unexpected(WhisperError::morvel("boom")); };
    ::testing::internal::CaptureStdout();
    auto const failed = transcriber.transcribe_audio_with_chunks(options, chunks, failing, normalize, inference);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Morvel error: boom");

    auto const missing = VadFirstTranscriber::for_job("/nonexistent-vad", false).extract_speech_chunks(chunks[0].samples);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "Audio processing failed: VAD detection failed: Silero VAD model dir does not exist: /nonexistent-vad");
}

}  // namespace
}  // namespace morvel::whisper::vad
