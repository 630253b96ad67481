#include "src/media_tools/composition_audio.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "src/media_tools/media_test_support.h"

namespace fendra::composition_audio {
namespace {

namespace fs = std::filesystem;
using timeline::TimelineBaseSegment;

TimelineBaseSegment seg(double start, double end, double offset = 0) {
    TimelineBaseSegment s;
    s.start = start;
    s.end = end;
    s.source_offset = offset;
    return s;
}

TEST(CompositionPlan, OverlapsGapsAndMerges) {
    auto a = seg(0, 1000, 0);
    auto b = seg(500, 1500, 5000);  // starts later: wins over a where they overlap
    auto c = seg(1500, 2000, 6000); // continues b in its source: merged into b
    auto d = seg(2500, 3000);
    d.afix_path = " afix.wav ";
    auto plan = plan_composition_window({a, b, c, d}, "/p", "/p/extract.wav", 250, 2750, 1000);
    ASSERT_EQ(plan.inputs.size(), 2u);
    EXPECT_EQ(plan.inputs[0], fs::path("/p/extract.wav"));
    EXPECT_EQ(plan.inputs[1], fs::path("/p/afix.wav"));
    ASSERT_EQ(plan.pieces.size(), 4u);
    EXPECT_EQ(plan.pieces[0].input, 0u);
    EXPECT_EQ(plan.pieces[0].source_start_ms, 250);
    EXPECT_EQ(plan.pieces[0].samples, 250u);
    EXPECT_EQ(plan.pieces[1].source_start_ms, 5000);
    EXPECT_EQ(plan.pieces[1].samples, 1500u);
    EXPECT_FALSE(plan.pieces[2].input);  // the gap
    EXPECT_EQ(plan.pieces[2].samples, 500u);
    EXPECT_EQ(plan.pieces[3].input, 1u);
    EXPECT_EQ(plan.pieces[3].samples, 250u);
}

TEST(CompositionPlan, SelectionWinsAndSpeedScalesSourcePosition) {
    auto plain = seg(0, 1000, 100);
    plain.playback_speed = 2;
    auto chosen = seg(0, 400, 40);
    chosen.afix_path = "/abs/x.wav";
    chosen.afix_selection = true;
    auto plan = plan_composition_window({chosen, plain}, "/p", "/p/e.wav", 0, 1000, 1000);
    ASSERT_EQ(plan.pieces.size(), 2u);
    EXPECT_EQ(plan.inputs[*plan.pieces[0].input], fs::path("/abs/x.wav"));
    EXPECT_EQ(plan.pieces[0].source_start_ms, 40);
    EXPECT_EQ(plan.pieces[1].source_start_ms, 100 + 400 * 2);
    EXPECT_EQ(plan.pieces[1].speed, 2);
}

TEST(CompositionPlan, SamplesAddUpToTheWindow) {
    std::vector<TimelineBaseSegment> segments;
    for (int i = 0; i < 50; ++i) segments.push_back(seg(i * 33.3, i * 33.3 + 20.1, i * 100));
    auto plan = plan_composition_window(segments, "/p", "/p/e.wav", 7, 1500, 44100);
    uint64_t total = 0;
    for (auto const& p : plan.pieces) total += p.samples;
    EXPECT_EQ(total, uint64_t(std::llround((1500 - 7) * 44.1)));
}

TEST(ResolveProjectOrAbsPath, Rules) {
    EXPECT_EQ(resolve_project_or_abs_path("/p", "  a/b.wav "), fs::path("/p/a/b.wav"));
    EXPECT_EQ(resolve_project_or_abs_path("/p", " /abs.wav "), fs::path("/abs.wav"));
    EXPECT_EQ(resolve_project_or_abs_path("/p", "C:\\x.wav"), fs::path("C:\\x.wav"));
    EXPECT_EQ(resolve_project_or_abs_path("/p", "\\\\host\\x"), fs::path("\\\\host\\x"));
    EXPECT_EQ(resolve_project_or_abs_path("/p", "   "), fs::path());
}

// A project with one audio stream whose 16 kHz extract is 1 s of sox silence followed by 2 s of a
// 440 Hz sine at half scale, and a 1 s 1000 Hz replacement clip.
class CompositionMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_test::install_system_tools();
        auto tmp = platform::fs::TempDir::create("fendra-composition");
        ASSERT_TRUE(tmp) << tmp.error();
        s_tmp = new platform::fs::TempDir(std::move(*tmp));
        auto const d = s_tmp->path();
        // No dither: the silence must be digital silence.
        media_test::sox({"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", (d / "silence.wav").string(), "trim", "0", "1"});
        media_test::sox({"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", (d / "tone.wav").string(), "synth", "2", "sine",
                         "440", "vol", "0.5"});
        media_test::sox({"-D", (d / "silence.wav").string(), (d / "tone.wav").string(), (d / "extract_1_0.wav").string()});
        media_test::make_tone(d / "afix.wav", 1000, 1.0, 48000, 0.8);
        std::ofstream(d / "project.json") << R"({
  "files": [
    {"id": 1, "probed": true, "filePath": "src.wav", "removed": false,
     "info": {"duration": 3000, "size": 1, "bitRate": "1", "formatName": "wav",
              "streams": [{"id": 0, "streamType": "audio", "codecName": "pcm_s16le",
                           "audioExtract": {"sampleRate": 16000, "filePath": "extract_1_0.wav"}},
                          {"id": 1, "streamType": "audio", "codecName": "aac"}]}},
    {"id": 2, "probed": false, "filePath": "b.wav", "removed": false, "info": null}
  ]
})";
    }
    static void TearDownTestSuite() { delete s_tmp; }

    fs::path dir() const { return s_tmp->path(); }
    fs::path out(std::string const& name) const { return dir() / "out" / name; }

    static platform::fs::TempDir* s_tmp;
};

platform::fs::TempDir* CompositionMedia::s_tmp = nullptr;

constexpr char const* kEdit = R"({"track":{"fileId":1,"streamId":"0","mediaType":"audio","source":{"path":"src.wav"}},
  "totalDuration":3000,
  "base":[{"start":0,"end":500,"sourceOffset":900},
          {"start":1000,"end":2000,"sourceOffset":0,"playbackSpeed":2},
          {"start":2000,"end":2500.0,"sourceOffset":0,"afixPath":"afix.wav","volume":0.5}]})";

TEST_F(CompositionMedia, WholeExtractWithoutTimeline) {
    auto r = build_composition_audio_full_wav_with_timeline_json(dir(), "1:0", out("whole.wav"), 16000, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 3000u);
    auto stream = media_test::probe_stream(out("whole.wav"));
    EXPECT_EQ(stream.value("sample_rate", ""), "16000");
    EXPECT_EQ(stream.value("channels", 0), 1);
    EXPECT_EQ(stream.value("duration_ts", 0), 48000);
    auto samples = media_test::decode_s16(out("whole.wav"));
    ASSERT_EQ(samples.size(), 48000u);
    EXPECT_EQ(media_test::peak(samples, 0, 16000), 0);
    EXPECT_NEAR(media_test::peak(samples, 16000, 48000), 16384, 200);
    EXPECT_TRUE(fs::exists(out("whole.ff")));
}

TEST_F(CompositionMedia, EditedTimelineFromFile) {
    std::ofstream(dir() / "ts_1_0.json") << kEdit;
    auto r = build_composition_audio_full_wav_with_timeline_json(dir(), "1:0", out("edit.wav"), 16000, std::nullopt);
    fs::remove(dir() / "ts_1_0.json");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 3000u);
    auto s = media_test::decode_s16(out("edit.wav"));
    ASSERT_EQ(s.size(), 48000u);
    // [0, 500): source from 900 ms, so the tone starts 100 ms in, to the sample.
    size_t first = 0;
    while (first < s.size() && s[first] == 0) ++first;
    EXPECT_NEAR(double(first), 1600, 3);
    EXPECT_NEAR(media_test::zero_crossings_per_second(s, 1700, 8000, 16000), 880, 20);
    // [500, 1000) and [2500, 3000) are not covered: silence, as sox measures it.
    EXPECT_EQ(media_test::sox_max_amplitude(out("edit.wav"), 0.5, 0.5), 0.0);
    EXPECT_EQ(media_test::sox_max_amplitude(out("edit.wav"), 2.5, 0.5), 0.0);
    // [1000, 2000) plays source [0, 2000) at double speed (pitch kept): its silent first second
    // lasts 500 ms, then the 440 Hz tone.
    EXPECT_EQ(media_test::peak(s, 16000, 23500), 0);
    EXPECT_NEAR(media_test::zero_crossings_per_second(s, 24500, 31700, 16000), 880, 20);
    EXPECT_NEAR(media_test::peak(s, 24500, 31700), 16384, 1500);
    // [2000, 2500): the replacement clip at half its volume.
    EXPECT_NEAR(media_test::zero_crossings_per_second(s, 32200, 39800, 16000), 2000, 30);
    EXPECT_NEAR(media_test::peak(s, 32200, 39800), 0.8 * 0.5 * 32767, 400);
}

TEST_F(CompositionMedia, WindowsAndClamping) {
    struct Case {
        char const* name;
        uint64_t start, end;
        size_t samples;
    };
    for (auto c : {Case{"inside", 1500, 2200, 700 * 16}, Case{"past_end", 5000, 6000, 16},
                   Case{"end_clamped", 2900, 9999, 100 * 16}, Case{"at_zero", 0, 1, 16}}) {
        SCOPED_TRACE(c.name);
        auto path = out(std::string(c.name) + ".wav");
        auto r = build_composition_audio_window_wav_with_timeline_json(dir(), "1:0", c.start, c.end, path, 16000,
                                                                        kEdit);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(media_test::decode_s16(path).size(), c.samples);
    }
    // The inside window: 500 ms of the sped-up tone, then 200 ms of the replacement clip.
    auto s = media_test::decode_s16(out("inside.wav"));
    EXPECT_NEAR(media_test::zero_crossings_per_second(s, 200, 7800, 16000), 880, 20);
    EXPECT_NEAR(media_test::zero_crossings_per_second(s, 8200, 11000, 16000), 2000, 40);
}

TEST_F(CompositionMedia, ManySegmentsRenderInJoinedParts) {
    std::string base;
    for (int i = 0; i < 100; ++i) {
        base += fmt::format(R"({}{{"start":{},"end":{},"sourceOffset":{}}})", i ? "," : "", i * 25, i * 25 + 20,
                            1000 + i * 20);
    }
    auto timeline = fmt::format(
        R"({{"track":{{"fileId":1,"streamId":0,"mediaType":"audio","source":{{"path":"s"}}}},"totalDuration":2500,)"
        R"("base":[{}]}})",
        base);
    auto r = build_composition_audio_full_wav_with_timeline_json(dir(), "1:0", out("many.wav"), 16000, timeline);
    ASSERT_TRUE(r) << r.error();
    auto s = media_test::decode_s16(out("many.wav"));
    ASSERT_EQ(s.size(), 2500u * 16);
    for (size_t i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(media_test::peak(s, 16 * (25 * i) + 40, 16 * (25 * i + 20) - 40), 10000);
        EXPECT_EQ(media_test::peak(s, 16 * (25 * i + 20) + 1, 16 * (25 * i + 25) - 1), 0);
    }
    EXPECT_EQ(media_test::probe_stream(out("many.wav")).value("sample_rate", ""), "16000");
    for (auto const& entry : fs::directory_iterator(dir() / "out")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
    }
}

TEST_F(CompositionMedia, ZeroTotalRendersOneMillisecond) {
    auto r = build_composition_audio_full_wav_with_timeline_json(
        dir(), "1:0", out("empty.wav"), 8000,
        R"({"track":{"fileId":"1","streamId":"0","mediaType":"audio","source":{"path":"x"}},"totalDuration":-4,"base":[]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(media_test::decode_s16(out("empty.wav")).size(), 8u);
}

struct ErrorCase {
    char const* name;
    char const* key;
    uint64_t start, end;
    char const* timeline;      // inline text, or nullptr
    char const* timeline_file;  // written as ts_1_0.json, or nullptr
    std::string error;          // "{}" is the project folder
};

class CompositionErrorsMedia : public CompositionMedia, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CompositionErrorsMedia, Table) {
    auto const& c = GetParam();
    if (c.timeline_file) std::ofstream(dir() / "ts_1_0.json") << c.timeline_file;
    std::optional<std::string_view> inline_text;
    if (c.timeline) inline_text = c.timeline;
    auto r = build_composition_audio_window_wav_with_timeline_json(dir(), c.key, c.start, c.end, out("err.wav"),
                                                                    16000, inline_text);
    fs::remove(dir() / "ts_1_0.json");
    ASSERT_FALSE(r);
    // A failed render leaves neither a partial output nor its script.
    EXPECT_FALSE(fs::exists(out("err.wav")));
    EXPECT_FALSE(fs::exists(out("err.ff")));
    auto expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir().string());
    EXPECT_EQ(r.error().substr(0, expected.size()), expected) << r.error();
}

INSTANTIATE_TEST_SUITE_P(
    All, CompositionErrorsMedia,
    ::testing::Values(
        ErrorCase{"empty_window", "1:0", 10, 10, nullptr, nullptr,
                  "invalid composition audio window (non-positive duration)"},
        ErrorCase{"bad_key", "1", 0, 10, nullptr, nullptr, "invalid track_key"},
        ErrorCase{"unknown_file", "9:0", 0, 10, nullptr, nullptr, "file id 9 not found in project"},
        ErrorCase{"no_info", "2:0", 0, 10, nullptr, nullptr, "file info missing"},
        ErrorCase{"unknown_stream", "1:5", 0, 10, nullptr, nullptr, "stream id 5 not found"},
        ErrorCase{"no_extract", "1:1", 0, 10, nullptr, nullptr, "audio extract missing for stream"},
        ErrorCase{"bad_override", "1:0", 0, 10, " {nope ", nullptr,
                  "failed to parse timeline JSON override for track 1:0: "},
        ErrorCase{"bad_file", "1:0", 0, 10, "   ", "[1,2]",
                  "failed to parse timeline JSON {}/ts_1_0.json: invalid type: sequence"},
        ErrorCase{"missing_afix", "1:0", 0, 10, nullptr,
                  R"({"track":{"fileId":1,"streamId":0,"mediaType":"audio","source":{"path":"s"}},)"
                  R"("base":[{"start":0,"end":10,"afixPath":"gone.wav"}]})",
                  "audio input not found: {}/gone.wav"},
        ErrorCase{"device_afix", "1:0", 0, 10, nullptr,
                  R"({"track":{"fileId":1,"streamId":0,"mediaType":"audio","source":{"path":"s"}},)"
                  R"("base":[{"start":0,"end":10,"afixPath":"/dev/zero"}]})",
                  "'/dev/zero' is not a regular file"},
        ErrorCase{"folder_afix", "1:0", 0, 10, nullptr,
                  R"({"track":{"fileId":1,"streamId":0,"mediaType":"audio","source":{"path":"s"}},)"
                  R"("base":[{"start":0,"end":10,"afixPath":"/"}]})",
                  "'/' is not a regular file"},
        ErrorCase{"broken_afix", "1:0", 0, 10, nullptr,
                  R"({"track":{"fileId":1,"streamId":0,"mediaType":"audio","source":{"path":"s"}},)"
                  R"("base":[{"start":0,"end":10,"afixPath":"project.json"}]})",
                  "ffmpeg failed for composition audio: "},
        ErrorCase{"thirty_days", "1:0", 0, 10, nullptr,
                  R"({"track":{"fileId":1,"streamId":0,"mediaType":"audio","source":{"path":"s"}},)"
                  R"("totalDuration":2592000000,"base":[{"start":0,"end":2592000000}]})",
                  "composition of track 1:0 lasts 2592000000 ms, longer than the limit of 12 hours (43200000 ms)"}),
    [](auto const& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fendra::composition_audio
