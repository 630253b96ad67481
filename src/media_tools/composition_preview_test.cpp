#include "src/media_tools/composition_preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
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

BuildPreviewRequest tracks_request(fs::path const& dir, std::vector<AudioPreviewTrackInput> tracks) {
    return {.project_dir = dir, .audio_track_key = {}, .video_track_key = {}, .audio_slices = {},
            .audio_tracks = std::move(tracks), .video_slices = {}, .job_id = {}};
}

std::string timeline_lasting(uint64_t ms) {
    return fmt::format(R"({{"track":{{"fileId":1,"streamId":0,"mediaType":"audio","source":{{"path":"x"}}}},)"
                       R"("totalDuration":{0},"base":[{{"start":0,"end":{0},"sourceOffset":0}}]}})",
                       ms);
}

std::vector<std::string> names_under(fs::path const& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::recursive_directory_iterator(dir, error)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The same track key with its timeline file edited answers the new length, not the cached one.
TEST_F(PreviewMedia, TheCacheFollowsTheTimelineFile) {
    auto const request = tracks_request(dir(), {track()});
    std::ofstream(dir() / "ts_1_0.json") << timeline_lasting(1000);
    auto first = build_composition_preview(request);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->duration_ms, 1000u);
    std::ofstream(dir() / "ts_1_0.json") << timeline_lasting(2500);
    auto second = build_composition_preview(request);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->preview_id, first->preview_id);
    EXPECT_EQ(second->duration_ms, 2500u);
    EXPECT_EQ(media_test::decode_s16(*second->audio_path).size(), 2500u * 48);
    // Unchanged content still finds its cache.
    auto again = build_composition_preview(request);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->preview_id, second->preview_id);
}

// preview.json holds paths relative to the project: a copy of the project answers its own files,
// and a hand-edited manifest pointing elsewhere is not believed.
TEST_F(PreviewMedia, TheManifestIsRelativeAndChecked) {
    auto const request = tracks_request(dir(), {track()});
    auto built = build_composition_preview(request);
    ASSERT_TRUE(built) << built.error();
    auto const manifest = fs::path(built->cache_dir) / "preview.json";
    auto stored = platform::json::Json::parse(*platform::fs::read_file(manifest));
    EXPECT_EQ(stored["audioPath"], "cache/pbcache-" + built->preview_id + "/audio.wav");
    EXPECT_EQ(stored["cacheDir"], "cache/pbcache-" + built->preview_id);

    auto copy = *platform::fs::TempDir::create("fendra-preview-copy");
    fs::copy(dir(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto copied = build_composition_preview(tracks_request(copy.path(), {track()}));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->cache_dir, (copy.path() / "cache" / ("pbcache-" + copied->preview_id)).string());
    ASSERT_TRUE(copied->audio_path);
    EXPECT_TRUE(copied->audio_path->starts_with(copy.path().string())) << *copied->audio_path;

    // Edited to point outside the cache: rebuilt, and the answer is the cache's own file.
    for (auto const& forged : {std::string("/etc/passwd"), std::string("../../../../etc/passwd"),
                               (dir() / "extract_1_0.wav").string()}) {
        stored["audioPath"] = forged;
        ASSERT_TRUE(platform::fs::write_file_atomic(manifest, stored.dump()));
        auto answer = build_composition_preview(request);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer->audio_path, (fs::path(built->cache_dir) / "audio.wav").string()) << forged;
    }
}

// Lengths are bounded, with a message naming the limit, and a build that fails or is refused leaves
// no cache folder and no script behind.
TEST_F(PreviewMedia, BoundsAndNothingLeftByAFailedBuild) {
    uint64_t const thirty_days = 30ull * 24 * 3600 * 1000;
    auto const long_track = tracks_request(dir(), {track(timeline_lasting(thirty_days))});
    EXPECT_EQ(build_composition_preview(long_track).error(),
              "composition of track 1:0 lasts 2592000000 ms, longer than the limit of 12 hours (43200000 ms)");

    BuildPreviewRequest slices{.project_dir = dir(), .audio_track_key = "1:0", .video_track_key = {},
                               .audio_slices = std::vector{cut(0, thirty_days, true)}, .audio_tracks = {},
                               .video_slices = {}, .job_id = {}};
    EXPECT_EQ(build_composition_preview(slices).error(),
              "audio slices last 2592000000 ms, longer than the limit of 12 hours (43200000 ms)");
    slices.audio_slices = std::vector{cut(0, UINT64_MAX, true), cut(0, 10)};
    EXPECT_EQ(build_composition_preview(slices).error(),
              fmt::format("audio slices last {} ms, longer than the limit of 12 hours (43200000 ms)", UINT64_MAX));
    BuildPreviewRequest video{.project_dir = dir(), .audio_track_key = {}, .video_track_key = "3:0",
                              .audio_slices = {}, .audio_tracks = {},
                              .video_slices = std::vector{cut(0, thirty_days, true)}, .job_id = {}};
    EXPECT_EQ(build_composition_preview(video).error(),
              "video slices last 2592000000 ms, longer than the limit of 12 hours (43200000 ms)");

    // A render that fails in ffmpeg (the extract is not audio).
    std::ofstream(dir() / "broken.wav") << "not audio";
    auto text = *platform::fs::read_file(dir() / "project.json");
    auto const at = text.find("extract_1_0.wav");
    text.replace(at, std::string("extract_1_0.wav").size(), "broken.wav");
    std::ofstream(dir() / "project.json") << text;
    auto failed = build_composition_preview(tracks_request(dir(), {track()}));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("ffmpeg failed for composition audio")) << failed.error();
    BuildPreviewRequest failed_slices{.project_dir = dir(), .audio_track_key = "1:0", .video_track_key = {},
                                      .audio_slices = std::vector{cut(0, 500)}, .audio_tracks = {},
                                      .video_slices = {}, .job_id = {}};
    EXPECT_FALSE(build_composition_preview(failed_slices));
    EXPECT_EQ(names_under(dir() / "cache"), std::vector<std::string>{});

    PatchPreviewRequest patch{.project_dir = dir(), .window_start_ms = 0, .window_end_ms = UINT64_MAX,
                              .audio_tracks = {track()}, .preview_id = "0123456789abcdef", .job_id = {}};
    EXPECT_EQ(patch_composition_preview_audio_window(patch).error(),
              fmt::format("composition audio window ends at {} ms, beyond the limit of 12 hours (43200000 ms)",
                          UINT64_MAX));
}

// A successful slice build leaves the cache's own files only, no temporaries; a patch leaves no
// window renders behind.
TEST_F(PreviewMedia, NoTemporariesAfterSuccess) {
    BuildPreviewRequest request{.project_dir = dir(), .audio_track_key = "1:0", .video_track_key = {},
                                .audio_slices = std::vector{cut(500, 1000)}, .audio_tracks = {},
                                .video_slices = {}, .job_id = {}};
    auto built = build_composition_preview(request);
    ASSERT_TRUE(built) << built.error();
    auto const rel = "pbcache-" + built->preview_id;
    EXPECT_EQ(names_under(dir() / "cache"),
              (std::vector<std::string>{rel, rel + "/audio.ff", rel + "/audio.wav", rel + "/preview.json"}));

    auto tracks = build_composition_preview(tracks_request(dir(), {track()}));
    ASSERT_TRUE(tracks) << tracks.error();
    auto const before = names_under(fs::path(tracks->cache_dir));
    PatchPreviewRequest patch{.project_dir = dir(), .window_start_ms = 500, .window_end_ms = 1500,
                              .audio_tracks = {track()}, .preview_id = tracks->preview_id, .job_id = {}};
    auto patched = patch_composition_preview_audio_window(patch);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(names_under(fs::path(tracks->cache_dir)), before);
}

// Media paths from project.json are opened as plain files only, and its frame rate reaches the
// filter graph only when it is one.
TEST_F(PreviewMedia, ProjectPathsAndValuesReachFfmpegOnlyAsData) {
    auto const fifo = dir() / "stalled.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto text = *platform::fs::read_file(dir() / "project.json");
    text.replace(text.find("\"v.mp4\""), 7, "\"stalled.mp4\"");
    std::ofstream(dir() / "project.json") << text;
    BuildPreviewRequest video{.project_dir = dir(), .audio_track_key = {}, .video_track_key = "3:0",
                              .audio_slices = {}, .audio_tracks = {}, .video_slices = std::vector{cut(0, 500)},
                              .job_id = {}};
    EXPECT_EQ(build_composition_preview(video).error(), fmt::format("'{}' is not a regular file", fifo.string()));
    EXPECT_EQ(names_under(dir() / "cache"), std::vector<std::string>{});

    text.replace(text.find("\"stalled.mp4\""), 13, "\"v.mp4\"");
    text.replace(text.find("\"30/1\""), 6, R"("30[x];movie=/etc/passwd[y]")");
    std::ofstream(dir() / "project.json") << text;
    auto built = build_composition_preview(video);
    ASSERT_TRUE(built) << built.error();
    EXPECT_NE(platform::fs::read_file(fs::path(built->cache_dir) / "video.ff")->find("fps=30,"), std::string::npos);
}

// Only a project folder is written into.
TEST_F(PreviewMedia, OnlyProjectFoldersAreWrittenInto) {
    auto bare = *platform::fs::TempDir::create("fendra-not-a-project");
    EXPECT_EQ(build_composition_preview(tracks_request(bare.path(), {track()})).error(),
              "not a project folder (no project.json): " + bare.path().string());
    EXPECT_EQ(build_composition_preview(tracks_request("/", {track()})).error(),
              "not a project folder (no project.json): /");
    EXPECT_EQ(names_under(bare.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace fendra::composition_preview
