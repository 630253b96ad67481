// The index-coded clip generator against ffmpeg's and ffprobe's own reading of what it wrote.
#include "platform/media/testing/index_clip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform::media::testing {
namespace {

std::string run_tool_ok(std::string program, std::vector<std::string> args) {
    auto out = process::run({std::move(program), std::move(args)});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    return out ? out->stdout_bytes : "";
}

struct IndexClipMedia : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("index-clip");
    std::string make(char const* name, std::vector<std::string> options) {
        std::string out = (dir.path() / name).string();
        options.insert(options.begin(), out);
        run_tool_ok(index_clip_script().string(), options);
        return out;
    }
    // Every frame ffmpeg decodes, upright (its autorotation), at w x h, as their indices.
    std::vector<std::optional<int>> indices(std::string const& path, int w, int h, std::string map = "0:v:0") {
        std::string raw = run_tool_ok("ffmpeg", {"-v", "error", "-i", path, "-map", map, "-fps_mode", "passthrough", "-s",
                                            std::to_string(w) + "x" + std::to_string(h), "-f", "rawvideo",
                                            "-pix_fmt", "rgba", "pipe:1"});
        std::vector<std::optional<int>> out;
        std::size_t const frame = static_cast<std::size_t>(w) * h * 4;
        for (std::size_t at = 0; at + frame <= raw.size(); at += frame)
            out.push_back(read_frame_index_rgba(reinterpret_cast<std::uint8_t const*>(raw.data() + at), w, h));
        return out;
    }
    std::string probe(std::string const& path, std::string entries) {
        return run_tool_ok("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", path});
    }
};

TEST_F(IndexClipMedia, FramesCarryTheirIndexAtAnySize) {
    std::string clip = make("a.mp4", {"--size", "640x360", "--fps", "24", "--duration", "1"});
    for (auto [w, h] : {std::pair{640, 360}, std::pair{160, 90}}) {
        auto got = indices(clip, w, h);
        ASSERT_EQ(got.size(), 24u);
        for (int i = 0; i < 24; ++i) EXPECT_EQ(got[i], i) << w << "x" << h;
    }
    EXPECT_EQ(probe(clip, "stream=r_frame_rate"), "24/1\n");
}

TEST_F(IndexClipMedia, RotatedClipCarriesAQuarterTurnAndShowsUpright) {
    std::string clip = make("r.mp4", {"--size", "360x640", "--rotation", "90", "--duration", "0.5"});
    // Stored sideways; ffprobe reports the display matrix of a clockwise quarter turn.
    EXPECT_EQ(probe(clip, "stream=width,height").rfind("640,360", 0), 0u);
    EXPECT_NE(probe(clip, "stream_side_data=rotation").find("-90"), std::string::npos);
    auto got = indices(clip, 360, 640);
    ASSERT_EQ(got.size(), 15u);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(IndexClipMedia, VariableRateKeepsIndicesOnTheNominalClock) {
    std::string clip = make("v.mp4", {"--size", "320x180", "--vfr", "--duration", "1"});
    std::string times = run_tool_ok("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time",
                                           "-of", "csv=p=0", clip});
    auto got = indices(clip, 320, 180);
    std::vector<double> pts;
    for (std::size_t at = 0; at < times.size();) {
        std::size_t nl = times.find('\n', at);
        std::string line = times.substr(at, nl - at);
        if (!line.empty() && line != ",") pts.push_back(std::stod(line));
        at = nl == std::string::npos ? times.size() : nl + 1;
    }
    ASSERT_EQ(got.size(), pts.size());
    EXPECT_LT(got.size(), 30u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i]);
        EXPECT_NEAR(*got[i] / 30.0, pts[i], 0.001);
    }
}

TEST_F(IndexClipMedia, DisabledFirstTrackAudioAndStill) {
    std::string clip = make("d.mp4", {"--size", "320x180", "--disabled-first", "--audio", "--duration", "0.5"});
    EXPECT_EQ(probe(clip, "stream=codec_type:stream_disposition=default"), "video,0\nvideo,1\naudio,1\n");
    EXPECT_EQ(indices(clip, 320, 180, "0:v:0").at(3), kDisabledTrackIndexOffset + 3);
    EXPECT_EQ(indices(clip, 320, 180, "0:v:1").at(3), 3);

    std::string audio = make("a.m4a", {"--audio-only", "--duration", "0.5"});
    EXPECT_EQ(probe(audio, "stream=codec_type"), "audio\n");

    std::string png = make("p.png", {"--png", "--index", "1234", "--size", "320x180"});
    EXPECT_EQ(probe(png, "stream=codec_name,width,height"), "png,320,180\n");
    EXPECT_EQ(indices(png, 320, 180).at(0), 1234);
}

}  // namespace
}  // namespace platform::media::testing
