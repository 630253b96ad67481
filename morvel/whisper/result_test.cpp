// The result document byte for byte, the SRT form and the progress lines.

#include "morvel/whisper/result.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "morvel/whisper/whisper_fixture_test_util.h"
#include "platform/fs/temp_dir.h"

namespace morvel::whisper::result {
namespace {

TranscriptionOutcome fixed_outcome() {
    TranscriptionOutcome o;
    o.result.text = "Hello there.";
    o.result.language = "";
    o.result.normalize_time = 0.25;
    TranscriptionSegment s;
    s.id = 0;
    s.start = 0.5;
    s.end = 1.75;
    s.text = "Hello there.";
    s.tokens = {15496, 612};
    s.temperature = 0.2f;
    s.avg_logprob = -0.5f;
    s.compression_ratio = 1.5f;
    s.no_speech_prob = std::numeric_limits<float>::quiet_NaN();
    s.words = std::vector<WordTimestamp>{{"Hello", 0.5, 1.0, 0.75f}};
    o.result.segments.push_back(s);
    TranscriptionSegment bare;
    bare.id = 1;
    bare.seek = 3;
    bare.words = std::vector<WordTimestamp>{};
    o.result.segments.push_back(bare);
    return o;
}

TEST(WhisperResultDocument, FixedOutcomeByteForByte) {
    commands::TranscribeOptions options;
    options.audio = "/a/b.wav";
    options.model = "/m";
    auto const doc = format_transcription_result(fixed_outcome(), options, true, "DefaultDevice",
                                                 "fusion-webgpu-fp16", true, 61.5, TimeLogs{2.5, 1.0, 4.0, 0.125},
                                                 std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    auto const text = platform::json::dump(doc, platform::json::Style::Pretty);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"({
  "audio": "/a/b.wav",
  "audioDuration": 61.5,
  "backend": "fusion-webgpu-fp16",
  "language": "en",
  "model": "/m",
  "precision": "fp16",
  "segments": [
    {
      "avg_logprob": -0.5,
      "compression_ratio": 1.5,
      "end": 1.75,
      "id": 0,
      "no_speech_prob": null,
      "seek": null,
      "start": 0.5,
      "temperature": 0.20000000298023224,
      "text": "Hello there.",
      "tokens": [
        15496,
        612
      ],
      "words": [
        {
          "confidence": 0.75,
          "end": 1.0,
          "start": 0.5,
          "word": "Hello"
        }
      ]
    },
    {
      "avg_logprob": 0.0,
      "compression_ratio": 0.0,
      "end": 0.0,
      "id": 1,
      "no_speech_prob": 0.0,
      "seek": 3,
      "start": 0.0,
      "temperature": 0.0,
      "text": "",
      "tokens": [],
      "words": []
    }
  ],
  "text": "Hello there.",
  "timelogs": {
    "inference": 2.5,
    "modelLoad": 1.0,
    "normalize": 0.25,
    "total": 4.0,
    "vad": 0.125
  },
  "timestamp": 1700000000,
  "transcribeDevice": "DefaultDevice",
  "vad_enabled": true,
  "variant": "tensor"
})");
    TranscriptionSegment absent;
    EXPECT_TRUE(absent.serialize().at("words").is_null());
    auto const early = format_transcription_result(
        fixed_outcome(), options, false, "DefaultDevice", "fusion-webgpu-fp32", false, 1.0, TimeLogs{},
        std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    EXPECT_EQ(early.at("timestamp"), 0);
    EXPECT_EQ(early.at("precision"), "fp32");
}

TEST(WhisperResultSrt, TimeTable) {
    struct Row {
        double seconds;
        char const* text;
    };
    for (auto const& r : std::vector<Row>{{3661.25, "01:01:01,250"},
                                         {3662.5, "01:01:02,500"},
                                         {0.0625, "00:00:00,063"},
                                         {-0.5, "00:00:00,000"},
                                         {360000.0, "100:00:00,000"},
                                         {std::numeric_limits<double>::infinity(), "00:00:00,000"},
                                         {std::numeric_limits<double>::quiet_NaN(), "00:00:00,000"}})
        EXPECT_EQ(srt_time(r.seconds), r.text) << r.seconds;
}

TEST(WhisperResultSrt, CuesAcrossSegmentsAndTheMissingWordsError) {
    std::vector<TranscriptionSegment> segments(3);
    segments[0].words = std::vector<WordTimestamp>{{"one", 0.0, 0.5, 1}, {"two", 0.5, 1.0, 1}};
    segments[2].words = std::vector<WordTimestamp>{{"three", 3661.25, 3662.5, 1}};
    EXPECT_EQ(srt_text(segments), "1\n00:00:00,000 --> 00:00:00,500\none\n\n"
                                  "2\n00:00:00,500 --> 00:00:01,000\ntwo\n\n"
                                  "3\n01:01:01,250 --> 01:01:02,500\nthree\n");

    auto tmp = platform::fs::TempDir::create("morvel-result");
    ASSERT_TRUE(tmp) << tmp.error();
    commands::TranscribeOptions options;
    options.format = commands::OutputFormat::Srt;
    options.output = (tmp->path() / "out.srt").string();
    options.logfile = (tmp->path() / "log.json").string();
    Json const doc{{"a", 1}};
    ASSERT_TRUE(handle_output(doc, segments, options));
    EXPECT_EQ(morvel::test::file_text(*options.output), srt_text(segments));
    EXPECT_EQ(morvel::test::file_text(*options.logfile), "{\n  \"a\": 1\n}");

    std::filesystem::remove(*options.output);
    std::filesystem::remove(*options.logfile);
    std::vector<TranscriptionSegment> wordless(2);
    wordless[1].words = std::vector<WordTimestamp>{};
    auto const failed = handle_output(doc, wordless, options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Morvel error: SRT output requested but word timestamps were not generated. "
                                     "Re-run with --word-timestamps.");
    EXPECT_TRUE(std::filesystem::exists(*options.logfile));
    EXPECT_FALSE(std::filesystem::exists(*options.output));

    // An unwritable log file stops before the output; text that is not UTF-8 is a JSON error.
    options.format = commands::OutputFormat::Json;
    options.logfile = (tmp->path() / "missing" / "log.json").string();
    auto const io = handle_output(doc, segments, options);
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind, WhisperError::Kind::Io);
    EXPECT_FALSE(std::filesystem::exists(*options.output));
    auto const json = handle_output(Json{{"text", "\xff"}}, segments, options);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().kind, WhisperError::Kind::Json);
}

TEST(WhisperResultStream, LinesInOrderAndNothingElse) {
    TranscriptionSegment s;
    s.text = "Hi";
    commands::TranscribeOptions options;
    ::testing::internal::CaptureStdout();
    StreamOutput const on(true), off(false);
    on.info(3, 0);
    off.info(3, 1);
    on.segment(s);
    on.complete(std::nullopt);
    on.complete(std::string("/o.json"));
    off.complete(std::string("/o.json"));
    ASSERT_TRUE(handle_output(Json{{"b", 2}, {"a", 1}}, {}, options));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "{\"completed_chunks\":0,\"total_chunks\":3,\"type\":\"info\"}\n"
              "{\"segment\":{\"avg_logprob\":0.0,\"compression_ratio\":0.0,\"end\":0.0,\"id\":0,\"no_speech_prob\":0.0,"
              "\"seek\":null,\"start\":0.0,\"temperature\":0.0,\"text\":\"Hi\",\"tokens\":[],\"words\":null},"
              "\"type\":\"segment\"}\n"
              "{\"type\":\"complete\"}\n"
              "{\"output_path\":\"/o.json\",\"type\":\"complete\"}\n"
              "{\n  \"b\": 2,\n  \"a\": 1\n}\n");
}

}  // namespace
}  // namespace morvel::whisper::result
