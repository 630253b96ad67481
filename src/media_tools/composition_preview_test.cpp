#include "src/media_tools/composition_preview.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "src/media_tools/media_test_support.h"
#include "src/media_tools/segment_cancel.h"

namespace fendra::composition_preview {
namespace {

namespace fs = std::filesystem;
using audio_snippets::SourceSlice;

SourceSlice cut(uint64_t offset_ms, uint64_t duration_ms, bool silence = false) {
    return {.source_offset_ms = offset_ms, .duration_ms = duration_ms, .silence = silence, .afix_path = {}};
}

AudioPreviewTrackInput track(std::optional<std::string> timeline = {}, double volume = 1) {
    return {.track_key = "1:0", .timeline_json = std::move(timeline), .muted = false, .volume = volume};
}

// Audio: 1 s of silence then 2 s of a 440 Hz sine at half scale (file 1, stream 0). Video:
// 2 s of testsrc2 at 320x240 (file 3, stream 0).
class PreviewMedia : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::install_system_tools();
        auto tmp = platform::fs::TempDir::create("fendra-preview");
        ASSERT_TRUE(tmp) << tmp.error();
        m_tmp.emplace(std::move(*tmp));
        auto const d = dir();
        media_test::sox({"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", (d / "silence.wav").string(), "trim", "0", "1"});
        media_test::sox({"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", (d / "tone.wav").string(), "synth", "2",
                         "sine", "440", "vol", "0.5"});
        media_test::sox({"-D", (d / "silence.wav").string(), (d / "tone.wav").string(), (d / "extract_1_0.wav").string()});
        media_test::run_tool("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:d=2",
                                                 "-c:v", "libx264", "-preset", "ultrafast", "-y", (d / "v.mp4").string()});
        std::ofstream(d / "project.json") << R"({"files":[
  {"id":1,"probed":true,"filePath":"src.wav","removed":false,
   "info":{"duration":3000,"size":1,"bitRate":"1","formatName":"wav","streams":[
     {"id":0,"streamType":"audio","codecName":"pcm_s16le","audioExtract":{"sampleRate":16000,"filePath":"extract_1_0.wav"}}]}},
  {"id":3,"probed":true,"filePath":"v.mp4","removed":false,
   "info":{"duration":2000,"size":1,"bitRate":"1","formatName":"mov","streams":[
     {"id":0,"streamType":"video","codecName":"h264","width":320,"height":240,"fps":"30/1"}]}}]})";
    }
    fs::path dir() const { return m_tmp->path(); }
    std::optional<platform::fs::TempDir> m_tmp;
};

TEST_F(PreviewMedia, TracksMixIntoACacheThatIsReused) {
    BuildPreviewRequest request{.project_dir = dir(), .audio_track_key = {}, .video_track_key = {}, .audio_slices = {},
                                .audio_tracks = std::vector{track({}, 0.5), track({}, 0.5)}, .video_slices = {},
                                .job_id = "preview-1"};
    auto built = build_composition_preview(request);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->cache_dir, (dir() / "cache" / ("pbcache-" + built->preview_id)).string());
    EXPECT_EQ(built->duration_ms, 3000u);
    EXPECT_EQ(built->sample_rate, 48000u);
    ASSERT_TRUE(built->audio_path);
    EXPECT_FALSE(built->video_path);
    auto s = media_test::decode_s16(*built->audio_path);
    ASSERT_EQ(s.size(), 3u * 48000);
    // (The resampler's ringing reaches a few milliseconds before the tone starts.)
    EXPECT_EQ(media_test::peak(s, 0, 47000), 0);
    EXPECT_NEAR(media_test::peak(s, 49000, 144000), 16384, 300);  // two halves of the same track
    EXPECT_FALSE(composition_preview::is_cancel_requested("preview-1"));

    auto const written = fs::last_write_time(*built->audio_path);
    auto again = build_composition_preview(request);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->preview_id, built->preview_id);
    EXPECT_EQ(fs::last_write_time(*again->audio_path), written);

    // Patch the first second with an edit that plays the tone there instead of the silence.
    std::string edit = R"({"track":{"fileId":1,"streamId":0,"mediaType":"audio","source":{"path":"x"}},)"
                       R"("totalDuration":3000,"base":[{"start":0,"end":1000,"sourceOffset":1000},)"
                       R"({"start":1000,"end":3000,"sourceOffset":1000}]})";
    PatchPreviewRequest patch{.project_dir = dir(), .window_start_ms = 0, .window_end_ms = 1000,
                              .audio_tracks = {track(edit, 1.0)}, .preview_id = built->preview_id, .job_id = {}};
    auto patched = patch_composition_preview_audio_window(patch);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(patched->window_start_ms, 0u);
    EXPECT_EQ(patched->window_end_ms, 1000u);
    EXPECT_EQ(patched->duration_ms, 3000u);
    auto after = media_test::decode_s16(*patched->audio_path);
    ASSERT_EQ(after.size(), 3u * 48000);
    EXPECT_NEAR(media_test::peak(after, 0, 48000), 16384, 300);
    EXPECT_NEAR(media_test::zero_crossings_per_second(after, 480, 47520, 48000), 880, 20);
    EXPECT_EQ(std::vector<int16_t>(after.begin() + 48000, after.end()), std::vector<int16_t>(s.begin() + 48000, s.end()));
}

TEST_F(PreviewMedia, SlicesOfAudioAndVideo) {
    BuildPreviewRequest request{.project_dir = dir(), .audio_track_key = "1:0", .video_track_key = "3:0",
                                .audio_slices = std::vector{cut(500, 1000), cut(0, 250, true)}, .audio_tracks = {},
                                .video_slices = std::vector{cut(0, 500), cut(0, 250, true), cut(1000, 250)},
                                .job_id = {}};
    auto built = build_composition_preview(request);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->duration_ms, 1250u);
    auto s = media_test::decode_s16(*built->audio_path);
    EXPECT_EQ(s.size(), 1250u * 48);
    ASSERT_TRUE(built->video_path);
    auto video = media_test::probe_stream(*built->video_path);
    EXPECT_EQ(video.value("width", 0), 320);
    EXPECT_EQ(video.value("height", 0), 240);
    EXPECT_NEAR(std::stod(video.value("duration", "0")), 1.0, 0.05);
}

TEST_F(PreviewMedia, CancelAndRefusals) {
    composition_preview::get_or_create_cancel_flag("gone")->store(true);
    BuildPreviewRequest request{.project_dir = dir(), .audio_track_key = {}, .video_track_key = {}, .audio_slices = {},
                                .audio_tracks = std::vector{track()}, .video_slices = {}, .job_id = "gone"};
    auto r = build_composition_preview(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_FALSE(composition_preview::is_cancel_requested("gone"));

    request.audio_tracks.reset();
    request.job_id.reset();
    EXPECT_EQ(build_composition_preview(request).error(),
              "nothing to preview: give audioTracks, audioTrackKey with audioSlices, or videoTrackKey with videoSlices");

    PatchPreviewRequest patch{.project_dir = dir(), .window_start_ms = 0, .window_end_ms = 10,
                              .audio_tracks = {track()}, .preview_id = "../../etc", .job_id = {}};
    EXPECT_EQ(patch_composition_preview_audio_window(patch).error(), "invalid preview id '../../etc'");
    patch.preview_id.reset();
    auto missing = patch_composition_preview_audio_window(patch);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("preview audio cache missing: ")) << missing.error();
    patch.window_end_ms = 0;
    EXPECT_EQ(patch_composition_preview_audio_window(patch).error(),
              "invalid composition audio window (non-positive duration)");
}

}  // namespace
}  // namespace fendra::composition_preview
