#include "src/afix/video.h"

#include <gtest/gtest.h>

#include "src/afix/context_preview.h"

namespace fendra::afix {
namespace {

TimelineBaseSegment segment(double start, double end, double offset = 0) {
    TimelineBaseSegment s;
    s.start = start, s.end = end, s.source_offset = offset;
    return s;
}

VideoPiece src(uint64_t start, uint64_t ms) { return {start, ms}; }
VideoPiece black(uint64_t ms) { return {std::nullopt, ms}; }

TEST(AfixVideoPieces, WindowsTargetsAndFreezeFrames) {
    std::vector<TimelineBaseSegment> const segs = {segment(3000, 4000, 0), segment(0, 2000, 500)};
    EXPECT_EQ(build_video_pieces_for_window_with_black(segs, 1000, 5000),
              (std::vector<VideoPiece>{src(1500, 1000), black(1000), src(0, 1000), black(1000)}));
    EXPECT_EQ(build_video_pieces_for_window_with_black({}, 1000, 3000), (std::vector<VideoPiece>{black(2000)}));
    EXPECT_EQ(build_video_pieces_for_window_with_black(segs, 9000, 9500), (std::vector<VideoPiece>{black(500)}));
    EXPECT_TRUE(build_video_pieces_for_window_with_black(segs, 5, 5).empty());
    EXPECT_EQ(build_video_pieces_for_window_with_black({segment(-200, 300)}, 0, 300), (std::vector<VideoPiece>{src(0, 300)}));

    std::vector<VideoPiece> const three = {src(0, 400), src(1000, 300), black(500)};
    EXPECT_EQ(clip_video_piece_durations_to_target(three, 600), (std::vector<uint64_t>{400, 200, 0}));
    EXPECT_EQ(clip_video_piece_durations_to_target(three, 5000), (std::vector<uint64_t>{400, 300, 500}));
    EXPECT_EQ(apply_video_piece_durations(three, {400, 200, 0}), (std::vector<VideoPiece>{src(0, 400), src(1000, 200)}));
    EXPECT_EQ(scale_video_piece_durations_to_target(three, 600), (std::vector<uint64_t>{200, 150, 250}));
    EXPECT_EQ(scale_video_piece_durations_to_target(three, 1000), (std::vector<uint64_t>{333, 250, 417}));
    EXPECT_EQ(scale_video_piece_durations_to_target(three, 1200), (std::vector<uint64_t>{400, 300, 500}));
    EXPECT_EQ(scale_video_piece_durations_to_target({black(0), black(0)}, 50), (std::vector<uint64_t>{0, 0}));
    EXPECT_TRUE(scale_video_piece_durations_to_target({}, 50).empty());

    std::vector<VideoPiece> const tail = {src(0, 1000), src(5000, 500), black(300)};
    EXPECT_EQ(find_last_source_frame_for_freeze(tail, 30.0), (FreezeFrame{5467, 33}));
    EXPECT_EQ(find_last_source_frame_for_freeze(tail, 24.0), (FreezeFrame{5458, 42}));
    EXPECT_EQ(find_last_source_frame_for_freeze(tail, std::nullopt), (FreezeFrame{5467, 33}));
    EXPECT_EQ(find_last_source_frame_for_freeze({src(100, 10)}, 30.0), (FreezeFrame{100, 10}));
    EXPECT_FALSE(find_last_source_frame_for_freeze({black(100)}, 30.0));
}

TEST(AfixVideoPieces, ScriptsCamerasAndSlices) {
    ClipFormat const format{.width = 1, .height = 1080, .fps = std::nullopt};
    EXPECT_EQ(video_pieces_filter_script({src(1500, 1000), black(1500)}, format),
              "[0:v]trim=start=1.500:end=2.500,setpts=PTS-STARTPTS[pv0];"
              "color=c=black:s=2x1080:r=30.000:d=1.500[pv1];[pv0][pv1]concat=n=2:v=1:a=0[outv]");
    for (auto [name, camera] : std::vector<std::pair<char const*, bool>>{{"Camera-", true}, {"/x/CAMERA-x.mov", true},
                                                                         {" camera-1.mp4 ", true}, {"camera.mov", false},
                                                                         {"my-camera-1.mov", false}, {"  ", false}})
        EXPECT_EQ(file_name_starts_with_camera_prefix(name), camera) << name;
    auto slices = build_video_slices_for_window({segment(0, 1000, 5000), segment(2000, 4000, 0)}, 0, 3000);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].source_offset_ms, 5000u);
    EXPECT_EQ(slices[0].duration_ms, 1000u);
    EXPECT_EQ(slices[1].source_offset_ms, 0u);
    EXPECT_EQ(slices[1].duration_ms, 1000u);
    EXPECT_EQ(parse_afix_fit_option(" speedVideo "), AfixFitOption::SpeedVideo);
    EXPECT_EQ(parse_afix_fit_option("SpeedVideo"), AfixFitOption::UseAsIs);
    EXPECT_EQ(fit_display_name(AfixFitOption::UseAsIsFreeze), "UseAsIsFreeze");

    FileData file;
    file.info.emplace();
    StreamInfo screen, camera, audio;
    screen.id = 0, screen.stream_type = "video", screen.video_extract = VideoExtract{1280, 720, "30", "screen-1.mp4"};
    camera.id = 1, camera.stream_type = "video", camera.is_default = true;
    camera.video_extract = VideoExtract{320, 240, "30", "camera-1.mov"};
    audio.id = 2, audio.stream_type = "audio";
    file.info->streams = {screen, camera, audio};
    auto candidates = preview_video_candidates(file);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0]->id, 1);  // the default stream sorts first
    EXPECT_EQ(choose_afix_preview_video_stream("/nowhere", 1, candidates, std::nullopt)->id, 0);
    TimelineOverrides marked{{"1:0", R"({"track":{"fileId":"1","streamId":"0","mediaType":"video","trackSource":" Camera ",)"
                                     R"("source":{"path":"screen-1.mp4"}},"base":[],"totalDuration":1})"}};
    EXPECT_EQ(choose_afix_preview_video_stream("/nowhere", 1, candidates, marked)->id, 1);  // all cameras: the first
    StreamInfo sized = screen;
    sized.width = 1920, sized.height = 1080, sized.fps = "0";
    ClipFormat const f = clip_format_of(sized);
    EXPECT_EQ(f.width, 1280);  // the extract's size, which the clips are cut from
    EXPECT_EQ(f.height, 720);
    EXPECT_FALSE(f.fps);
}

TEST(AfixContextPreview, WindowAndFitArithmetic) {
    auto w = context_window({.track_ms = 60000, .window_start = 10000, .window_end = 12000});
    EXPECT_EQ(w.preview_start, 7000u);
    EXPECT_EQ(w.preview_end, 15000u);
    EXPECT_EQ(w.left(), 3000u);
    w = context_window({.track_ms = 60000, .window_start = 1000, .window_end = 2000});
    EXPECT_EQ(w.left(), 1000u);
    w = context_window({.track_ms = 60000, .window_start = 90000, .window_end = 95000});
    EXPECT_EQ(w.replacement_start, 59999u);
    EXPECT_EQ(w.replacement_end, 60000u);
    w = context_window({.track_ms = 60000, .window_start = 10000, .window_end = 12000, .replacement_start = 9000,
                        .replacement_end = 13000, .replacement_given = true});
    EXPECT_EQ(w.replacement_start, 10000u);
    EXPECT_EQ(w.replacement_end, 12000u);
    EXPECT_EQ(w.left(), 0u);
    w = context_window({.track_ms = 60000, .window_start = 10000, .window_end = 12000, .replacement_start = 11000,
                        .replacement_end = 10500, .replacement_given = true});
    EXPECT_EQ(w.replaced(), 1u);

    struct Case {
        AfixFitOption fit;
        bool generated;
        uint64_t audio, video, chunk, video_gap;
    };
    // 3000 ms of speech over a 2000 ms span, 500 ms of pause.
    for (auto c : {Case{AfixFitOption::SpeedAudio, true, 2000, 2000, 2500, 500},
                   Case{AfixFitOption::SpeedVideo, true, 3000, 3000, 3500, 500},
                   Case{AfixFitOption::UseAsIs, true, 3000, 2000, 3500, 1500},
                   Case{AfixFitOption::UseAsIsFreeze, true, 3000, 2000, 3500, 1500},
                   Case{AfixFitOption::UseAsIsTrim, true, 3000, 3000, 3500, 500},
                   Case{AfixFitOption::UseAsIs, false, 2000, 2000, 2000, 0}}) {
        auto z = context_fit(3000, std::nullopt, std::nullopt, 2000, c.fit, c.generated, 500.0);
        EXPECT_EQ(z.middle_audio, c.audio) << int(c.fit);
        EXPECT_EQ(z.middle_video, c.video) << int(c.fit);
        EXPECT_EQ(z.chunk_span, c.chunk) << int(c.fit);
        EXPECT_EQ(z.post_middle_video_gap, c.video_gap) << int(c.fit);
    }
    auto z = context_fit(3000, 500.0, 0.0, 2000, AfixFitOption::UseAsIs, true, std::nullopt);
    EXPECT_EQ(z.trim_start, 500u);
    EXPECT_EQ(z.trimmed, 1u);
    z = context_fit(3000, 9000.0, std::nullopt, 2000, AfixFitOption::UseAsIs, true, std::nullopt);
    EXPECT_EQ(z.trim_start, 2999u);
    EXPECT_EQ(z.trim_end, 3000u);
}

TEST(AfixContextPreview, AudioPiecesOfAWindow) {
    std::vector<TimelineBaseSegment> segs = {segment(2000, 5000, 300), segment(6000, 9000, 0)};
    segs[0].playback_speed = 2.0;
    segs[1].afix_path = "gen.wav", segs[1].volume = 0.5, segs[1].playback_speed = 0.0;
    auto pieces = build_audio_pieces_for_window_with_silence(segs, "/p", "/p/mic.wav", 1000, 7000);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].kind, "silence");
    EXPECT_EQ(pieces[0].duration_ms, 1000u);
    EXPECT_EQ(pieces[1].source_path, "/p/mic.wav");
    EXPECT_EQ(pieces[1].source_offset_ms, 300u);
    EXPECT_EQ(pieces[1].source_duration_ms, 6000u);
    EXPECT_EQ(pieces[2].duration_ms, 1000u);  // the gap from 5000 to 6000
    EXPECT_EQ(pieces[3].source_path, "/p/gen.wav");
    EXPECT_EQ(pieces[3].source_offset_ms, 0u);
    EXPECT_EQ(pieces[3].playback_speed, 0.01);
    EXPECT_EQ(pieces[3].source_duration_ms, 10u);
    EXPECT_EQ(pieces[3].volume, 0.5);
    pieces = build_audio_pieces_for_window_with_silence(segs, "/p", "/p/mic.wav", 3000, 4000);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].source_offset_ms, 2300u);  // 1000 ms in at speed 2, after the 300 ms offset
    pieces = build_audio_pieces_for_window_with_silence(segs, "/p", "/p/mic.wav", 20000, 21000);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].kind, "silence");
    EXPECT_TRUE(build_audio_pieces_for_window_with_silence(segs, "/p", "/p/mic.wav", 5, 5).empty());
}

TEST(AfixContextPreview, PreviewTimelineText) {
    ContextFigures f;
    f.key = {1, 1};
    f.stream.audio_extract = AudioExtract{16000, " mic.wav "};
    f.fit = AfixFitOption::SpeedAudio;
    f.window = context_window({.track_ms = 60000, .window_start = 10000, .window_end = 12000});
    f.sizes = context_fit(3000, std::nullopt, std::nullopt, 2000, f.fit, true, std::nullopt);
    auto text = preview_timeline_text(f, std::nullopt, "/p/speech.wav", 0.75);
    ASSERT_TRUE(text) << text.error();
    auto doc = nlohmann::json::parse(*text);
    EXPECT_EQ(doc["track"]["source"]["path"], "mic.wav");
    ASSERT_EQ(doc["base"].size(), 3u);
    // The fallback plays the extract from the composition's start: the left copy starts 7 s in.
    EXPECT_EQ(doc["base"][0]["sourceOffset"], 7000.0);
    EXPECT_EQ(doc["base"][0]["end"], 3000.0);
    EXPECT_EQ(doc["base"][1]["start"], 5000.0);
    EXPECT_EQ(doc["base"][1]["sourceOffset"], 12000.0);
    EXPECT_EQ(doc["base"][2]["playbackSpeed"], 1.5);
    EXPECT_EQ(doc["base"][2]["volume"], 0.75);
    EXPECT_EQ(doc["base"][2]["afixSelection"], true);
    EXPECT_EQ(doc["totalDuration"], 8000.0);

    f.fit = AfixFitOption::UseAsIs;
    f.sizes = context_fit(1500, std::nullopt, std::nullopt, 2000, f.fit, true, std::nullopt);
    text = preview_timeline_text(
        f, R"({"track":{"x":1},"base":[{"start":6000,"end":14000,"sourceOffset":100,"playbackSpeed":2,"kind":"k"}]})",
        "/p/speech.wav", 1.0);
    ASSERT_TRUE(text) << text.error();
    doc = nlohmann::json::parse(*text);
    EXPECT_EQ(doc["track"], nlohmann::json({{"x", 1}}));
    ASSERT_EQ(doc["base"].size(), 3u);
    EXPECT_EQ(doc["base"][0]["sourceOffset"], 2100.0);  // 1000 ms cut off at speed 2
    EXPECT_EQ(doc["base"][0]["kind"], "k");
    EXPECT_EQ(doc["base"][1]["start"], 5000.0);  // the chunk is the replaced span: no shift
    EXPECT_EQ(doc["base"][1]["sourceOffset"], 12100.0);
    EXPECT_EQ(doc["base"][2]["playbackSpeed"], 1.0);
}

}  // namespace
}  // namespace fendra::afix
