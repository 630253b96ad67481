// MP4 export end to end: the real fendra-invoke and fendra programs on the generated fixture
// project, checked with ffprobe, ffmpeg and the graph's own WAV export.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/media/audio_decode.h"
#include "platform/media/testing/index_clip.h"
#include "platform/media/video_reader.h"
#include "src/commands/command_test_app.h"
#include "platform/process/testing/peak_rss.h"
#include "src/export/export_test_support.h"
#include "src/previewserve/preview_serve_state.h"
#include "src/previewserve/video_render.h"

namespace fendra::media_export {
namespace {

using testing::answers;
using testing::copy_fixture;
using testing::export_events;
using testing::fendra_binary;
using testing::fendra_command;
using testing::invoke_binary;
using testing::invoke_script;
using testing::leftover_temporaries;
using testing::probe;
using testing::read_all;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr int kW = 1280, kH = 720;

Json video_segment(fs::path const& path, std::uint64_t start, std::uint64_t end, std::uint64_t source, double speed = 1.0) {
    return {{"absPath", path.string()}, {"compStartMs", start}, {"compEndMs", end}, {"sourceStartMs", source},
            {"playbackSpeed", speed}, {"kind", "normal"}, {"freezeSourceMs", nullptr}, {"cameraBubbleSize", nullptr},
            {"cameraBubblePosition", nullptr}};
}

Json audio_segment(fs::path const& path, std::uint64_t start, std::uint64_t end, std::uint64_t source, double speed = 1.0,
                   double volume = 1.0) {
    return {{"absPath", path.string()}, {"compStartMs", start}, {"compEndMs", end}, {"sourceStartMs", source},
            {"playbackSpeed", speed},   {"volume", volume}};
}

// Nine seconds: the screen as recorded to 6 s then at speed 1.5, the camera throughout, a steady
// 2x zoom at the centre, the recording's clicks; the microphone speech and a sine at
// half volume.
Json graph_for(fs::path const& project, std::uint64_t end = 9000) {
    fs::path screen = project / "sources/screen.mp4", camera = project / "sources/camera.mp4";
    Json main = Json::array({video_segment(screen, 0, std::min<std::uint64_t>(end, 6000), 0)});
    if (end > 6000) main.push_back(video_segment(screen, 6000, end, 6000, 1.5));
    return {{"version", 1},
            {"interactionsPath", (project / "sources/recording-interactions.v1.jsonl").string()},
            {"audioTracks",
             Json::array({{{"trackKey", "audio-input-track"}, {"muted", false},
                           {"segments", Json::array({audio_segment(project / "user-inputs-1.m4a", 0, end, 0)})}},
                          {{"trackKey", "4:0"}, {"muted", false},
                           {"segments", Json::array({audio_segment(project / "sources/system-audio.m4a", 0, end, 0, 1.0, 0.5)})}}})},
            {"videoMain", main},
            {"videoCamera", Json::array({video_segment(camera, 0, end, 0)})},
            {"videoMainZoomEffects", Json::array({{{"startMs", 0}, {"endMs", end}, {"amount", 2.0}, {"anchorX", 0.5},
                                                   {"anchorY", 0.5}, {"followMode", nullptr}, {"exactPreview", nullptr}}})},
            {"videoMainClickIndicators", Json::array()}};
}

Json camera_overlay() {
    return {{"enabled", true}, {"bubblePosition", "bottom-right"}, {"bubbleSizePercent", 0.24},
            {"bubblePaddingPercentMinSide", 0.04}};
}

Json settings(int w, int h, double fps, std::string container = "mp4", std::string quality = "low") {
    return {{"audioOnly", false},
            {"container", container},
            {"video", {{"codec", "h264"}, {"width", w}, {"height", h}, {"fps", fps}, {"scaling", "fit"},
                       {"avfoundationQuality", quality}, {"qualityMode", ""}, {"qualityValue", 0}}},
            {"audio", {{"codec", "aac"}, {"sampleRate", 48000}, {"channels", 2}, {"channelLayout", "stereo"}}}};
}

Json wav_settings() {
    return {{"audioOnly", true}, {"container", "wav"}, {"video", nullptr},
            {"audio", {{"codec", "pcm"}, {"sampleRate", 48000}, {"channels", 2}, {"channelLayout", "stereo"}}}};
}

Json export_call(fs::path const& project, std::string const& job, Json graph, Json s, std::string const& output) {
    return {{"cmd", "export_media"},
            {"args", {{"previewserveRequest", {{"projectPath", project.string()}, {"outputPath", output}, {"graph", graph},
                                               {"cameraOverlay", camera_overlay()}, {"jobId", job},
                                               {"totalDurationMs", 0}, {"settings", s}}}}}};
}

// Packed RGB of one frame at time t (seconds), through ffmpeg; a filter may crop and scale it.
std::vector<std::uint8_t> rgb_frame(fs::path const& file, double t, std::string const& filter = "null") {
    auto out = platform::process::run({.program = "ffmpeg",
                                       .args = {"-v", "error", "-ss", fmt::format("{:.3f}", t), "-i", file.string(), "-vf",
                                                filter, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    return out ? std::vector<std::uint8_t>(out->stdout_bytes.begin(), out->stdout_bytes.end()) : std::vector<std::uint8_t>{};
}

// PSNR over the rectangle [x0, x1) x [y0, y1) of two W x H RGB frames.
double psnr(std::vector<std::uint8_t> const& a, std::vector<std::uint8_t> const& b, int x0, int y0, int x1, int y1) {
    if (a.size() != b.size() || a.size() < static_cast<std::size_t>(kW) * kH * 3) return 0;
    double se = 0;
    std::size_t n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) {
                double const d = double(a[(y * kW + x) * 3 + c]) - b[(y * kW + x) * 3 + c];
                se += d * d, ++n;
            }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / n));
}

double correlation(std::vector<float> const& a, std::vector<float> const& b) {
    std::size_t const n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double const x = a[i] - ma, y = b[i] - mb;
        sab += x * y, saa += x * x, sbb += y * y;
    }
    return sab / std::sqrt(saa * sbb);
}

TEST(VideoExportMedia, ExportMediaThroughInvokeMatchesItsSources) {
    auto home = platform::fs::TempDir::create("mp4-export");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path());
    Json graph = graph_for(project);
    std::string err;
    auto lines = invoke_script(home->path() / "app",
                               {export_call(project, "mp4-1", graph, settings(kW, kH, 30, "mp4", "highest"), "out/edit.mp4"),
                                export_call(project, "wav-1", graph, wav_settings(), "out/edit.wav")},
                               &err);
    auto replies = answers(lines);
    ASSERT_EQ(replies.size(), 2u) << err;
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump() << err;
    EXPECT_EQ(replies[0]["ok"]["width"], kW);
    EXPECT_EQ(replies[0]["ok"]["height"], kH);
    EXPECT_EQ(replies[0]["ok"]["fps"], 30.0);
    fs::path mp4 = project / "out/edit.mp4", wav = project / "out/edit.wav";

    // Events in order: started, the two stages, progress rising to 100, completed.
    std::vector<std::pair<std::string, Json>> events;
    for (auto const& e : export_events(lines))
        if (e.second["jobId"] == "mp4-1") events.push_back(e);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back().first, "export:completed");
    std::vector<std::string> stages;
    std::vector<int> percents;
    for (auto const& [name, payload] : events) {
        if (name != "export:progress") continue;
        if (payload["stage"].is_string()) stages.push_back(payload["stage"]);
        else percents.push_back(payload["percent"]);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"composition_setup", "export_session_setup"}));
    ASSERT_FALSE(percents.empty());
    EXPECT_LE(percents.size(), 100u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
    EXPECT_EQ(percents.back(), 100);

    Json info = probe(mp4);
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][0]["profile"], "High");
    EXPECT_EQ(info["streams"][0]["pix_fmt"], "yuv420p");
    EXPECT_EQ(info["streams"][0]["width"], kW);
    EXPECT_EQ(info["streams"][0]["height"], kH);
    EXPECT_EQ(info["streams"][0]["r_frame_rate"], "30/1");
    EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
    EXPECT_EQ(info["streams"][1]["sample_rate"], "48000");
    EXPECT_EQ(info["streams"][1]["channels"], 2);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 9.0, 1.0 / 30 + 0.03);

    // Inside the settled zoom and away from the bubble, the frame is the source's middle quarter
    // scaled up.
    fs::path screen = project / "sources/screen.mp4";
    auto ours = rgb_frame(mp4, 3.0);
    if (getenv("MP4KEEP")) fs::copy_file(mp4, "/tmp/mp4fx/kept.mp4", fs::copy_options::overwrite_existing);
    auto reference = rgb_frame(screen, 3.0, fmt::format("crop=960:540:480:270,scale={}:{}:flags=bilinear", kW, kH));
    EXPECT_GE(psnr(ours, reference, 0, 0, kW / 2, kH / 2), 30.0);
    // The recorded click at 1.8 s (the screen's centre) rings the centre of the zoomed picture.
    auto ring_frame = rgb_frame(mp4, 1.9);
    auto before = rgb_frame(mp4, 1.7);
    auto brightness_gain = [&](std::vector<std::uint8_t> const& f, std::vector<std::uint8_t> const& g) {
        double best = 0;
        for (int r = 15; r < 70; ++r)
            for (double a : {0.0, M_PI / 2, M_PI, 3 * M_PI / 2}) {
                int const x = kW / 2 + static_cast<int>(r * std::cos(a)), y = kH / 2 + static_cast<int>(r * std::sin(a));
                std::size_t const i = (static_cast<std::size_t>(y) * kW + x) * 3;
                best = std::max(best, (double(f[i]) + f[i + 1] + f[i + 2] - g[i] - g[i + 1] - g[i + 2]) / 3);
            }
        return best;
    };
    ASSERT_EQ(ring_frame.size(), before.size());
    EXPECT_GT(brightness_gain(ring_frame, before), 40);

    // The camera fills the bubble's disc (its centre square, scaled to the diameter): the mean
    // colour inside the disc is the camera's; the square's corner still shows the screen.
    double const D = std::round(kH * 0.24), P = std::round(kH * 0.04);
    int const d = static_cast<int>(D);
    double const cx = kW - P - D / 2, cy = kH - P - D / 2;
    auto cam = rgb_frame(project / "sources/camera.mp4", 3.0, fmt::format("scale=-2:{},crop={}:{}", d, d, d));
    ASSERT_EQ(cam.size(), static_cast<std::size_t>(d * d * 3));
    double ours_mean[3] = {0, 0, 0}, cam_mean[3] = {0, 0, 0};
    int inside = 0;
    for (int y = 0; y < d; ++y)
        for (int x = 0; x < d; ++x) {
            if (std::hypot(x + 0.5 - D / 2, y + 0.5 - D / 2) > 0.4 * D) continue;
            std::size_t const o = (static_cast<std::size_t>(cy - D / 2 + y) * kW + static_cast<std::size_t>(cx - D / 2 + x)) * 3;
            std::size_t const c = (static_cast<std::size_t>(y) * d + x) * 3;
            for (int k = 0; k < 3; ++k) ours_mean[k] += ours[o + k], cam_mean[k] += cam[c + k];
            ++inside;
        }
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(ours_mean[k] / inside, cam_mean[k] / inside, 12) << k;
    std::size_t const corner = (static_cast<std::size_t>(kH - P - D + 2) * kW + static_cast<std::size_t>(kW - P - D + 2)) * 3;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(ours[corner + c], reference[corner + c], 40) << c;

    // The MP4's frame is the preview's frame of that time (the preview draws no bars: the bubble
    // and its bars are left out of the comparison).
    auto preview = previewserve::video_render::render_processed_rgba_frame(
        "mp4", screen.string(), (project / "sources/camera.mp4").string(), 3000, 3000, kW, kH,
        previewserve::video_render::CameraOverlayOptions{true, "bottom-right", 0.24f, 0.04f},
        previewserve::video_render::FrameZoom{2.0f, 0.5f, 0.5f}, {});
    ASSERT_TRUE(preview) << preview.error();
    std::vector<std::uint8_t> preview_rgb;
    for (std::size_t i = 0; i < preview->rgba.size(); i += 4)
        preview_rgb.insert(preview_rgb.end(), preview->rgba.begin() + i, preview->rgba.begin() + i + 3);
    double const left_of_bubble = kW - P - D - 0.1 * D;
    EXPECT_GE(psnr(ours, preview_rgb, 0, 0, static_cast<int>(left_of_bubble), kH), 38.0);

    // The bars follow the microphone: while it speaks the bars reach past their minimum length,
    // in its silent second (4-5 s) they do not. Bars are what the MP4 has brighter than the
    // preview's frame (which draws none) in a ring just past the bars' minimum reach.
    double const reach = 0.525 * D + 0.015 * D;
    auto bars_past_minimum = [&](double t) {
        auto frame = rgb_frame(mp4, t);
        auto plain = previewserve::video_render::render_processed_rgba_frame(
            "mp4", screen.string(), (project / "sources/camera.mp4").string(), static_cast<std::uint64_t>(t * 1000),
            static_cast<std::uint64_t>(t * 1000), kW, kH, previewserve::video_render::CameraOverlayOptions{true, "bottom-right", 0.24f, 0.04f},
            previewserve::video_render::FrameZoom{2.0f, 0.5f, 0.5f}, {});
        EXPECT_TRUE(plain) << plain.error();
        if (!plain || frame.size() != static_cast<std::size_t>(kW) * kH * 3) return 0.0;
        double sum = 0;
        int n = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                double const r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (r < reach + 0.5 || r > reach + 0.025 * D) continue;
                std::size_t const i = static_cast<std::size_t>(y) * kW + x;
                double gain = 0;
                for (int k = 0; k < 3; ++k) gain += double(frame[i * 3 + k]) - plain->rgba[i * 4 + k];
                sum += std::max(gain / 3, 0.0);
                ++n;
            }
        return n ? sum / n : 0.0;
    };
    double spoken = 0, silent = 0;
    // Loud moments of the speech (its 16 strongest bands above half their peak).
    for (double t : {0.69, 1.02, 1.86, 3.21, 3.45, 3.81}) spoken += bars_past_minimum(t) / 6;
    for (double t : {4.3, 4.4, 4.5, 4.6, 4.7, 4.8}) silent += bars_past_minimum(t) / 6;
    std::printf("bars past their minimum: speech %.2f, silence %.2f\n", spoken, silent);
    EXPECT_GT(spoken, 1.8 * silent);

    // The MP4's sound is the graph's WAV export.
    auto a = platform::media::decode_audio(mp4, {0, 8500}, 48000, 1);
    auto b = platform::media::decode_audio(wav, {0, 8500}, 48000, 1);
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    EXPECT_GE(correlation(a->samples, b->samples), 0.99);
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

TEST(VideoExportMedia, CliExportWritesTheProjectAsMp4) {
    auto home = platform::fs::TempDir::create("mp4-cli");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path());
    auto out = platform::process::run({.program = fendra_binary(),
                                       .args = {"export", "--project", project.string(), "--format", "mp4"},
                                       .working_directory = home->path(),
                                       .env = {{"HOME", home->path().string()}}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    fs::path mp4 = project / "out/export.mp4";
    Json info = probe(mp4);
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["width"], 1920);
    EXPECT_EQ(info["streams"][0]["height"], 1080);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 12.0, 0.05);
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

// `fendra export` finds the project's microphone as the app does, so the camera bubble's bars
// follow the voice: brighter just past their shortest reach while it speaks than in its silent
// second. Without the zoom the screen shows its source frames there, so what the MP4 has brighter
// than the source frame is the bars.
TEST(VideoExportMedia, CliExportsBarsFollowTheMicrophone) {
    auto home = platform::fs::TempDir::create("mp4-cli-bars");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path());
    Json screen_track = Json::parse(read_all(project / "ts_1_0.json"));
    screen_track["effects"] = Json::array();
    std::ofstream(project / "ts_1_0.json") << screen_track.dump();
    auto out = platform::process::run(fendra_command(home->path(), {"export", "--project", project.string(), "--format", "mp4"}));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->exit_code, 0) << out->stderr_bytes;
    EXPECT_EQ(out->stderr_bytes.find("no microphone audio track found"), std::string::npos) << out->stderr_bytes;
    fs::path const mp4 = project / "out/export.mp4", screen = project / "sources/screen.mp4";

    // The project's 1920x1080 picture and its bubble: bottom left, "small" (0.18 of the short
    // side), padding 0.05.
    constexpr int W = 1920, H = 1080;
    double const D = std::round(H * 0.18), P = std::round(H * 0.05);
    double const cx = P + D / 2, cy = H - P - D / 2;
    double const reach = 0.525 * D + 0.015 * D;
    auto bars_past_minimum = [&](double t) {
        auto ours = rgb_frame(mp4, t), source = rgb_frame(screen, t);
        EXPECT_EQ(ours.size(), static_cast<std::size_t>(W) * H * 3);
        if (ours.size() != static_cast<std::size_t>(W) * H * 3 || source.size() != ours.size()) return 0.0;
        double sum = 0;
        int n = 0;
        for (int y = std::max(0, static_cast<int>(cy - D)); y < std::min(H, static_cast<int>(cy + D)); ++y)
            for (int x = std::max(0, static_cast<int>(cx - D)); x < std::min(W, static_cast<int>(cx + D)); ++x) {
                double const r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (r < reach + 0.5 || r > reach + 0.025 * D) continue;
                std::size_t const i = (static_cast<std::size_t>(y) * W + x) * 3;
                double gain = 0;
                for (int k = 0; k < 3; ++k) gain += double(ours[i + k]) - source[i + k];
                sum += std::max(gain / 3, 0.0);
                ++n;
            }
        return n ? sum / n : 0.0;
    };
    // Loud moments of the speech where the edit plays the microphone as recorded, and the edit's
    // times of its silent second (from 3.6 s the edit plays it at 1.5x: source 4.43-4.8 s).
    double spoken = 0, silent = 0;
    for (double t : {0.69, 1.02, 1.86, 3.21, 3.45}) spoken += bars_past_minimum(t) / 5;
    for (double t : {4.15, 4.2, 4.25, 4.3, 4.35, 4.4}) silent += bars_past_minimum(t) / 6;
    std::printf("bars past their minimum: speech %.2f, silence %.2f\n", spoken, silent);
    EXPECT_GT(spoken, 1.8 * silent);
    EXPECT_GT(spoken, 1.0);
}

TEST(VideoExportMedia, RefusalsAnswerTheirTextAndWriteNothing) {
    auto home = platform::fs::TempDir::create("mp4-refusals");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path());
    Json good = graph_for(project, 1000);
    Json missing = good, no_video = good, nul = good;
    missing["videoMain"][0]["absPath"] = (project / "sources/missing.mp4").string();
    no_video["videoMain"][0]["absPath"] = (project / "user-inputs-1.m4a").string();
    nul["videoMain"][0]["absPath"] = std::string("/tmp/a\0b.mp4", 12);
    struct Case {
        std::string name;
        Json graph, settings;
        std::string want;  // the answer's start
    };
    std::vector<Case> const cases = {
        {"width 0", good, settings(0, 720, 30), "invalid export video size 0x720"},
        {"too wide", good, settings(8194, 720, 30), "invalid export video size 8194x720"},
        {"fps 0", good, settings(kW, kH, 0), "invalid export frame rate: 0"},
        {"fps 0.001", good, settings(kW, kH, 0.001), "invalid export frame rate: 0.001 (the supported rates are 1-240 fps)"},
        {"mov", good, settings(kW, kH, 30, "mov"), "unsupported AVAssetExportSession video export container: mov"},
        {"high", good, settings(kW, kH, 30, "mp4", "high"), "unsupported AVAssetExportSession video export quality: high"},
        {"missing", missing, settings(kW, kH, 30), fmt::format("export source '{}' cannot be used: ", (project / "sources/missing.mp4").string())},
        {"no video", no_video, settings(kW, kH, 30), fmt::format("export source '{}' cannot be used: it has no video track", (project / "user-inputs-1.m4a").string())},
        {"nul", nul, settings(kW, kH, 30), "export source '/tmp/a' cannot be used: the path contains a NUL character"},
    };
    std::vector<Json> calls;
    for (std::size_t i = 0; i < cases.size(); ++i)
        calls.push_back(export_call(project, fmt::format("r{}", i), cases[i].graph, cases[i].settings, fmt::format("out/r{}.mp4", i)));
    calls.push_back(export_call(project, "odd", good, settings(1921, 1081, 30), "out/odd.mp4"));
    std::string err;
    auto replies = answers(invoke_script(home->path() / "app", calls, &err));
    ASSERT_EQ(replies.size(), cases.size() + 1) << err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(replies[i].contains("ok")) << cases[i].name;
        std::string const text = replies[i]["error"].is_string() ? replies[i]["error"].get<std::string>() : replies[i].dump();
        EXPECT_TRUE(text.starts_with(cases[i].want)) << cases[i].name << ": " << text;
        EXPECT_FALSE(fs::exists(project / fmt::format("out/r{}.mp4", i))) << cases[i].name;
    }
    ASSERT_TRUE(replies.back().contains("ok")) << replies.back().dump();
    Json info = probe(project / "out/odd.mp4");
    EXPECT_EQ(info["streams"][0]["width"], 1920);
    EXPECT_EQ(info["streams"][0]["height"], 1080);
    EXPECT_NE(err.find("[export] video size 1921x1081 rounded down to 1920x1080"), std::string::npos);
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

TEST(VideoExportMedia, CancelMidExportKeepsTheEarlierOutput) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> events;
    auto app = commands::testing::CommandTestApp::start(
        "mp4-cancel",
        {.setup = [](platform::shell::App& a) -> platform::Result<void> {
             a.manage(std::make_shared<previewserve::PreviewServeState>());
             return {};
         },
         .on_event = [&](platform::shell::EmittedEvent const& e) {
             if (!e.name.starts_with("export:")) return;
             std::lock_guard lock(mutex);
             events.emplace_back(e.name, e.payload);
             cv.notify_all();
         }});
    ASSERT_TRUE(app) << app.error();
    fs::path project = copy_fixture((*app)->root());
    fs::create_directories(project / "out");
    { std::ofstream(project / "out/keep.mp4") << "earlier"; }
    Json call = export_call(project, "cancel-me", graph_for(project), settings(1920, 1080, 30, "mp4", "highest"), "out/keep.mp4");
    std::thread canceller([&] {
        std::unique_lock lock(mutex);
        // Once frames are being written (a progress event without a stage).
        cv.wait(lock, [&] {
            return !events.empty() && events.back().first == "export:progress" && events.back().second["stage"].is_null();
        });
        lock.unlock();
        (*app)->invoke("cancel_export_job", Json{{"jobId", "cancel-me"}});
    });
    auto answer = (*app)->invoke("export_media", call["args"]);
    canceller.join();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "cancelled");
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "export:cancelled");
    EXPECT_EQ(read_all(project / "out/keep.mp4"), "earlier");
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
    EXPECT_EQ(leftover_temporaries(project / "out"), std::vector<std::string>{});
}

// A freeze frame shows one source frame for its whole span, also when the source runs faster than
// the export (60 fps into 30: one export frame period holds two source frames).
TEST(VideoExportMedia, FreezeFrameHoldsOneSourceFrame) {
    auto home = platform::fs::TempDir::create("mp4-freeze");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path());
    fs::path const clip = project / "sources/fast.mp4";
    auto made = platform::process::run({.program = platform::media::testing::index_clip_script().string(),
                                        .args = {clip.string(), "--size", "320x180", "--fps", "60", "--duration", "2"}});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
    Json freeze = video_segment(clip, 0, 1000, 1008);
    freeze["kind"] = "freezeFrame";
    freeze["freezeSourceMs"] = 1008;
    Json graph = {{"version", 1}, {"audioTracks", Json::array()}, {"videoMain", Json::array({freeze})},
                  {"videoCamera", Json::array()}, {"videoMainZoomEffects", Json::array()},
                  {"videoMainClickIndicators", Json::array()}};
    auto replies = answers(invoke_script(home->path() / "app", {export_call(project, "freeze", graph,
                                                                             settings(320, 180, 30), "out/freeze.mp4")}));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
    auto reader = platform::media::VideoReader::open((project / "out/freeze.mp4").string(),
                                                     {.format = platform::media::PixelFormat::Nv12});
    ASSERT_TRUE(reader) << reader.error();
    std::set<int> shown;
    int frames = 0;
    for (;;) {
        auto next = (*reader)->next();
        ASSERT_TRUE(next) << next.error();
        if (!*next) break;
        auto picture = (*next)->picture();
        ASSERT_TRUE(picture) << picture.error();
        auto index = platform::media::testing::read_frame_index((*picture)->view());
        ASSERT_TRUE(index) << "frame " << frames;
        shown.insert(*index);
        ++frames;
    }
    EXPECT_EQ(frames, 30);
    // The source frame shown at 1008 ms: frame 60 (1000 ms); frame 61 starts at 1016.7 ms.
    EXPECT_EQ(shown, std::set<int>{60});
}

// Sources damaged as users' files get damaged: one with broken packets in its middle, one cut
// short. The export still finishes, but says which source and which stretch of the edit showed
// damaged or missing pictures, as an event and as a line.
TEST(VideoExportMedia, DamagedSourcesEndWithAWarningNamingSourceAndSpan) {
    auto home = platform::fs::TempDir::create("mp4-damaged");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path());
    fs::path const whole = project / "sources/clean.mp4", broken = project / "sources/broken.mp4",
                   cut = project / "sources/cut.mp4";
    auto made = platform::process::run(
        {.program = "ffmpeg",
         .args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=4",
                  "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt", "yuv420p", "-movflags",
                  "+faststart", whole.string()}});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
    std::string const bytes = read_all(whole);
    // Random bytes over 20 kB a third of the way in.
    std::string damaged = bytes;
    std::uint32_t x = 12345;
    for (std::size_t at = bytes.size() / 3; at < bytes.size() / 3 + 20000 && at < bytes.size(); at += 997)
        for (std::size_t i = 0; i < 64 && at + i < damaged.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            damaged[at + i] = static_cast<char>(x >> 24);
        }
    std::ofstream(broken, std::ios::binary) << damaged;
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);

    Json graph = {{"version", 1}, {"audioTracks", Json::array()},
                  {"videoMain", Json::array({video_segment(broken, 0, 4000, 0), video_segment(cut, 4000, 8000, 0),
                                             video_segment(whole, 8000, 9000, 0)})},
                  {"videoCamera", Json::array()}, {"videoMainZoomEffects", Json::array()},
                  {"videoMainClickIndicators", Json::array()}};
    std::string err;
    auto lines = invoke_script(home->path() / "app",
                               {export_call(project, "damaged", graph, settings(320, 240, 30), "out/damaged.mp4")}, &err);
    auto replies = answers(lines);
    ASSERT_EQ(replies.size(), 1u) << err;
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump() << err;
    std::map<std::string, std::string> warned;  // by source
    for (auto const& [name, payload] : export_events(lines))
        if (name == "export:warning") {
            std::string text = payload["error"];
            for (fs::path const& source : {broken, cut, whole})
                if (text.find("'" + source.string() + "'") != std::string::npos) warned[source.string()] = text;
        }
    ASSERT_EQ(warned.size(), 2u) << err;
    EXPECT_FALSE(warned.contains(whole.string()));
    // The span is in composition time: "N frames between A ms and B ms".
    auto span = [](std::string const& text) {
        std::size_t at = text.find(" between ");
        EXPECT_NE(at, std::string::npos) << text;
        long a = 0, b = 0;
        std::sscanf(text.c_str() + at, " between %ld ms and %ld ms", &a, &b);
        return std::pair{a, b};
    };
    auto [ba, bb] = span(warned[broken.string()]);
    EXPECT_GE(ba, 0);
    EXPECT_LT(bb, 4000) << warned[broken.string()];
    // Cut at 60 % of its bytes, the second source ends about 2.4 s in: the rest of its edit is
    // missing pictures.
    auto [ca, cb] = span(warned[cut.string()]);
    EXPECT_GT(ca, 5500) << warned[cut.string()];
    EXPECT_LT(ca, 7500) << warned[cut.string()];
    EXPECT_GE(cb, 7900) << warned[cut.string()];
    EXPECT_LT(cb, 8000) << warned[cut.string()];
    EXPECT_NE(err.find("[export] warning: export source '" + cut.string() + "'"), std::string::npos) << err;
    // Still the whole edit, readable.
    Json info = probe(project / "out/damaged.mp4");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 9.0, 0.1);
}

using platform::process::testing::peak_rss_kb;

// The largest picture an export takes: frames in flight are bounded by bytes, so its memory stays
// within 512 MB of what x264 alone needs for the same frames.
TEST(VideoExportMedia, LargestPictureStaysNearTheEncodersOwnMemory) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's shadow memory and quarantine add to the resident size of every allocation, so
    // the peak says nothing about the export's own budget there; the uninstrumented run measures it.
    GTEST_SKIP() << "resident memory is not a measure under AddressSanitizer";
#endif
    auto home = platform::fs::TempDir::create("mp4-8192");
    ASSERT_TRUE(home) << home.error();
    fs::path project = copy_fixture(home->path());
    Json graph = {{"version", 1}, {"audioTracks", Json::array()},
                  {"videoMain", Json::array({video_segment(project / "sources/screen.mp4", 0, 1000, 0)})},
                  {"videoCamera", Json::array()}, {"videoMainZoomEffects", Json::array()},
                  {"videoMainClickIndicators", Json::array()}};
    fs::path const script = home->path() / "big.jsonl";
    std::ofstream(script) << export_call(project, "big", graph, settings(8192, 8192, 5), "out/big.mp4").dump() << "\n";
    auto ours = platform::process::spawn(
        {.program = "/bin/sh",
         .args = {"-c", fmt::format("exec '{}' --app-data '{}' --timeout 600 < '{}'", invoke_binary(),
                                    (home->path() / "app").string(), script.string())}});
    ASSERT_TRUE(ours) << ours.error();
    std::uint64_t const ours_kb = peak_rss_kb(*ours);
    auto done = ours->wait();
    ASSERT_TRUE(done && done->success());
    EXPECT_NE(done->stdout_bytes.find("\"ok\""), std::string::npos) << done->stdout_bytes;
    // x264 alone on five frames of the same size, at the export's preset and quality.
    auto alone = platform::process::spawn(
        {.program = "ffmpeg",
         .args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=8192x8192:rate=5:duration=1",
                  "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-pix_fmt", "yuv420p",
                  (home->path() / "alone.mp4").string()}});
    ASSERT_TRUE(alone) << alone.error();
    std::uint64_t const alone_kb = peak_rss_kb(*alone);
    ASSERT_TRUE(alone->wait());
    RecordProperty("peak_rss_kb", std::to_string(ours_kb));
    RecordProperty("x264_alone_kb", std::to_string(alone_kb));
    EXPECT_LT(ours_kb, alone_kb + 512 * 1024) << "ours " << ours_kb << " kB, x264 alone " << alone_kb << " kB";
    Json info = probe(project / "out/big.mp4");
    EXPECT_EQ(info["streams"][0]["width"], 8192);
}

}  // namespace
}  // namespace fendra::media_export
