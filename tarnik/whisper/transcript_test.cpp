#include "tarnik/whisper/transcript.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"

namespace tarnik::whisper {
namespace {

namespace stdfs = std::filesystem;

std::string read_all(stdfs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The record behind testdata/whisper/transcript_golden.json, which the core's transcript readers
// test against.
WhisperTranscription golden_transcription() {
    WhisperTranscription t;
    t.text = "Hello there, world. Quoted \"words\" and a/b.";
    t.segments.push_back({1.125, 2.5, "Hello there, world.", {50364, 15496},
                          std::vector<WhisperWord>{{" Hello", 1.125, 1.5, 0.875}, {" there,", 1.5, 2.0, 0.5},
                                                   {" world.", 2.0, 2.5, std::nullopt}}});
    t.segments.push_back({12.344, 14.0, "Quoted \"words\" and a/b.", {}, std::vector<WhisperWord>{}});
    t.segments.push_back({0.0, 0.1, "x", {1}, std::nullopt});
    return t;
}

TEST(WhisperTranscriptFile, MatchesTheGoldenFileByteForByte) {
    auto record = makeTranscription(golden_transcription(), "/data/in put/audio.wav", "/models/whisper-tiny",
                                    "en", true, "whisper-cross-attn", "fp16", 1767000000);
    std::string golden = read_all(stdfs::path(FENDRA_SOURCE_DIR) / "testdata" / "whisper" / "transcript_golden.json");
    EXPECT_EQ(encodeTranscriptFile(record), golden);
    auto back = readTranscriptFile(golden);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->segments.size(), 3u);
    EXPECT_EQ(back->model, "/models/whisper-tiny");
    EXPECT_EQ(back->segments[0].words->at(1).word, " there,");
    EXPECT_FALSE(back->segments[0].words->at(2).confidence);
}

TEST(WhisperTranscriptFile, RecordRules) {
    auto r = makeTranscription(golden_transcription(), "/a.wav", "/m", "de", false, "none", "fp16");
    ASSERT_EQ(r.segments.size(), 3u);
    EXPECT_EQ(r.segments[0].seek, 113);  // 112.5 rounds away from zero
    EXPECT_EQ(r.segments[1].seek, 1234);
    EXPECT_EQ(r.segments[2].seek, 0);
    for (auto const& s : r.segments) EXPECT_FALSE(s.tokens);
    EXPECT_TRUE(r.segments[1].words && r.segments[1].words->empty());
    EXPECT_FALSE(r.segments[2].words);
    EXPECT_EQ(r.audioDuration, 0.1);  // the last segment's end, not the audio's length
    EXPECT_EQ(r.backend, "tarnik");
    EXPECT_EQ(r.backendRevision, "0.1.5");
    EXPECT_GT(r.timestamp, 1700000000);
    std::string text = encodeTranscriptFile(r);
    EXPECT_EQ(text.find("\"tokens\""), std::string::npos);

    auto empty = makeTranscription({}, "/a.wav", "/m", "en", true, "none", "fp16", 5);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.audioDuration, 0.0);
    EXPECT_NE(encodeTranscriptFile(empty).find("\"segments\" : []"), std::string::npos);

    // A time that is not finite is never converted: null, and no seek.
    WhisperTranscription bad;
    bad.segments.push_back({NAN, INFINITY, "a", {}, std::nullopt});
    auto odd = makeTranscription(bad, "/a.wav", "/m", "en", false, "none", "fp16", 5);
    EXPECT_FALSE(odd.segments[0].seek);
    std::string odd_text = encodeTranscriptFile(odd);
    EXPECT_NE(odd_text.find("\"start\" : null"), std::string::npos) << odd_text;
    EXPECT_EQ(odd_text.find("seek"), std::string::npos);
}

TEST(WhisperTranscriptFile, WritesThroughATemporary) {
    auto temp = platform::fs::TempDir::create("whisper-transcript");
    ASSERT_TRUE(temp);
    stdfs::path out = temp->path() / "t.json";
    auto first = makeTranscription(golden_transcription(), "/a.wav", "/m", "en", false, "none", "fp16", 5);
    ASSERT_TRUE(writeTranscriptFile(out, first));
    auto second = makeTranscription({}, "/b.wav", "/m", "en", false, "none", "fp16", 6);
    ASSERT_TRUE(writeTranscriptFile(out, second));
    EXPECT_EQ(read_all(out), encodeTranscriptFile(second));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(temp->path()), stdfs::directory_iterator()), 1);
    // A folder that is missing fails the write and leaves nothing behind.
    auto failed = writeTranscriptFile(temp->path() / "missing" / "t.json", first);
    EXPECT_FALSE(failed);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(temp->path()), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnik::whisper
