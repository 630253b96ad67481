// One generated project end to end: probe and extract a recording (testsrc2 video, a sine and
// espeak-ng speech), then snippet, window and full renders of an edit with speed, volume, a gap
// and a replacement clip, checked with ffprobe and sox.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "src/media_tools/audio_snippets.h"
#include "src/media_tools/composition_audio.h"
#include "src/media_tools/media_jobs.h"
#include "src/media_tools/media_test_support.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

TEST(GeneratedProjectMedia, ProbeExtractAndRenderAnEdit) {
    media_test::install_system_tools();
    auto tmp = platform::fs::TempDir::create("fendra-project-e2e");
    ASSERT_TRUE(tmp) << tmp.error();
    auto const d = tmp->path();
    media_test::run_tool("/usr/bin/espeak-ng", {"-w", (d / "speech.wav").string(), "a replacement phrase"});
    media_test::run_tool("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=4", "-f", "lavfi", "-i",
                          "sine=frequency=500:sample_rate=44100:duration=4", "-map", "0", "-map", "1", "-c:v", "libx264",
                          "-preset", "ultrafast", "-c:a", "aac", "-y", (d / "rec.mp4").string()});
    std::ofstream(d / "project.json")
        << R"({"files":[{"id":1,"probed":false,"info":null,"filePath":"rec.mp4","removed":false}]})";
    FileData entry{.id = 1, .probed = false, .info = std::nullopt, .file_path = "rec.mp4", .removed = false,
                   .import_start_ms = std::nullopt, .import_duration_ms = std::nullopt};
    auto probed = media_jobs::probe_single_file(d, entry);
    ASSERT_TRUE(probed) << probed.error();
    auto extracted = media_jobs::extract_audio_from_file(d, *probed);
    ASSERT_TRUE(extracted) << extracted.error();
    auto const extract = d / "extract_1_1.wav";
    ASSERT_TRUE(fs::exists(extract));

    // 0-1000: the sine from 500 ms; 1000-1500: nothing (silence); 1500-2500: the sine from 2000 ms at
    // double speed and half volume; 2500-4000: the replacement speech.
    std::ofstream(d / "ts_1_1.json") << R"({"track":{"fileId":"1","streamId":"1","mediaType":"audio",
      "source":{"path":"rec.mp4"}},"totalDuration":4000,"effects":[],"base":[
      {"start":0,"end":1000,"sourceOffset":500},
      {"start":1500,"end":2500,"sourceOffset":2000,"playbackSpeed":2,"volume":0.5},
      {"start":2500,"end":4000,"sourceOffset":0,"afixPath":"speech.wav","afixSelection":true}]})";

    auto total = composition_audio::build_composition_audio_full_wav_with_timeline_json(d, "1:1", d / "full.wav", 16000,
                                                                                        std::nullopt);
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(*total, 4000u);
    auto full = media_test::probe_stream(d / "full.wav");
    EXPECT_EQ(full.value("sample_rate", ""), "16000");
    EXPECT_EQ(full.value("channels", 0), 1);
    EXPECT_EQ(full.value("duration_ts", 0), 64000);
    EXPECT_EQ(media_test::sox_max_amplitude(d / "full.wav", 1.01, 0.48), 0.0);
    EXPECT_NEAR(media_test::sox_max_amplitude(d / "full.wav", 0.1, 0.8), 0.125, 0.01);  // lavfi sine: 1/8
    double const half = media_test::sox_max_amplitude(d / "full.wav", 1.6, 0.8);
    EXPECT_NEAR(half, 0.0625, 0.01);
    EXPECT_GT(media_test::sox_max_amplitude(d / "full.wav", 2.55, 1.0), 0.05);  // speech

    ASSERT_TRUE(composition_audio::build_composition_audio_window_wav_with_timeline_json(
        d, "1:1", 900, 1700, d / "window.wav", 48000, std::nullopt));
    auto window = media_test::probe_stream(d / "window.wav");
    EXPECT_EQ(window.value("sample_rate", ""), "48000");
    EXPECT_EQ(window.value("duration_ts", 0), 800 * 48);
    EXPECT_EQ(media_test::sox_max_amplitude(d / "window.wav", 0.11, 0.48), 0.0);

    std::vector<audio_snippets::SourceSlice> slices{
        {.source_offset_ms = 100, .duration_ms = 400, .silence = false, .afix_path = {}},
        {.source_offset_ms = 0, .duration_ms = 300, .silence = true, .afix_path = {}},
        {.source_offset_ms = 0, .duration_ms = 500, .silence = false, .afix_path = (d / "speech.wav").string()}};
    ASSERT_TRUE(audio_snippets::build_snippet_audio_with_cancel(extract, slices, d / "snippet.wav", 16000));
    auto snippet = media_test::probe_stream(d / "snippet.wav");
    EXPECT_EQ(snippet.value("duration_ts", 0), 1200 * 16);
    EXPECT_EQ(snippet.value("channels", 0), 1);
    EXPECT_EQ(media_test::sox_max_amplitude(d / "snippet.wav", 0.41, 0.28), 0.0);
}

}  // namespace
}  // namespace fendra
