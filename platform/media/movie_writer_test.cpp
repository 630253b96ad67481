// The movie and streaming M4A writers measured by ffprobe and decoded by ffmpeg.
#include "platform/media/movie_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "platform/audio/testing/tone.h"
#include "platform/fs/temp_dir.h"
#include "platform/media/audio_decode.h"
#include "platform/media/m4a_stream_writer.h"
#include "platform/media/rgb_to_nv12.h"
#include "platform/process/process.h"

namespace platform::media {
namespace {

nlohmann::json probe_written(std::string const& path) {
    auto out = process::run({"ffprobe", {"-v", "error", "-of", "json", "-show_streams", "-show_format", path}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    return out && out->success() ? nlohmann::json::parse(out->stdout_bytes) : nlohmann::json::object();
}

bool decodes_cleanly(std::string const& path, std::string* log = nullptr) {
    auto out = process::run({"ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"}});
    if (log && out) *log = out->stderr_bytes;
    return out && out->success() && out->stderr_bytes.empty();
}

// A frame whose grey level codes its index, so decoded frames can be told apart.
Image frame_for(int index, int w, int h) {
    Image rgb = *Image::create(PixelFormat::Bgra, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = rgb.plane(0) + y * rgb.stride(0) + x * 4;
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>((index * 8) % 256);
            p[3] = 255;
        }
    Image nv = *Image::create(PixelFormat::Nv12, w, h);
    EXPECT_TRUE(rgb_to_nv12(rgb.view(), nv.view()));
    return nv;
}

std::vector<float> sine(double hz, int frames, int channels, double rate = 48000) {
    std::vector<float> out(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) out[i * channels + c] = 0.4f * std::sin(2 * M_PI * hz * i / rate);
    return out;
}

double frequency(std::vector<float> const& s, int channels, double rate) {
    return platform::audio::testing::tone_frequency(s, channels, rate, 0.1f);
}

struct MovieWriterMedia : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("movie-writer");
    std::string path(char const* name) { return (dir.path() / name).string(); }
};

TEST_F(MovieWriterMedia, FragmentedMovWithAacTrackAndFaststartMp4) {
    for (auto [name, container, layout] :
         {std::tuple{"rec.mov", MovieContainer::Mov, MovieLayout::Fragmented},
          std::tuple{"export.mp4", MovieContainer::Mp4, MovieLayout::Faststart}}) {
        SCOPED_TRACE(name);
        std::string file = path(name);
        auto w = MovieWriter::create({.path = file,
                                      .container = container,
                                      .layout = layout,
                                      .video = MovieVideoConfig{.width = 320, .height = 240, .fps = 30},
                                      .audio = {{48000, 2, 128000}}});
        ASSERT_TRUE(w) << w.error();
        auto tone = sine(440, 480, 2);
        for (int i = 0; i < 90; ++i) {
            Image f = frame_for(i, 320, 240);
            ASSERT_TRUE((*w)->write_video(f.view(), i)) << (*w)->error().value_or("");
            // 1600 samples a frame: the audio starts 20 ms after the first frame.
            for (int k = 0; k < 3; ++k) ASSERT_TRUE((*w)->write_audio(0, {tone.data(), tone.size()}, 960));
            auto more = sine(440, 160, 2);
            ASSERT_TRUE((*w)->write_audio(0, more, 960));
        }
        if (layout == MovieLayout::Faststart) EXPECT_FALSE(std::filesystem::exists(file));
        ASSERT_TRUE((*w)->finish()) << (*w)->error().value_or("");
        EXPECT_FALSE((*w)->write_video(frame_for(0, 320, 240).view(), 100));
        auto p = probe_written(file);
        ASSERT_EQ(p["streams"].size(), 2u) << p.dump();
        auto const& v = p["streams"][0];
        EXPECT_EQ(v["codec_name"], "h264");
        EXPECT_EQ(v["pix_fmt"], "yuv420p");
        EXPECT_EQ(v["r_frame_rate"], "30/1");
        EXPECT_EQ(v["color_space"], "bt709");
        EXPECT_EQ(p["streams"][1]["codec_name"], "aac");
        EXPECT_EQ(p["streams"][1]["channels"], 2);
        auto count = process::run({"ffprobe",
                                   {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                    "stream=nb_read_frames", "-of", "csv=p=0", file}});
        ASSERT_TRUE(count && count->success());
        EXPECT_EQ(std::stoi(count->stdout_bytes), 90);
        std::string log;
        EXPECT_TRUE(decodes_cleanly(file, &log)) << log;
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto moov = bytes.find("moov"), mdat = bytes.find("mdat");
        EXPECT_LT(moov, mdat);
        if (layout == MovieLayout::Fragmented) {
            EXPECT_NE(bytes.find("moof"), std::string::npos);
        } else {
            EXPECT_EQ(bytes.find("moof"), std::string::npos);
        }
    }
}

// A process killed mid-recording leaves the file as it stands: every finished fragment decodes.
TEST_F(MovieWriterMedia, UnfinishedFragmentedFileKeepsItsFragments) {
    std::string file = path("killed.mov");
    auto w = MovieWriter::create({.path = file,
                                  .video = MovieVideoConfig{.width = 160, .height = 120, .fps = 30,
                                                            .keyframe_interval_frames = 30}});
    ASSERT_TRUE(w) << w.error();
    for (int i = 0; i < 100; ++i) {
        Image f = frame_for(i, 160, 120);
        ASSERT_TRUE((*w)->write_video(f.view(), i));
    }
    // Copy the file as a kill would leave it, before finish().
    std::filesystem::copy_file(file, path("snapshot.mov"));
    ASSERT_TRUE((*w)->finish());
    auto p = probe_written(path("snapshot.mov"));
    ASSERT_FALSE(p["streams"].empty());
    double duration = std::stod(p["format"]["duration"].get<std::string>());
    EXPECT_GE(duration, 2.0);
    std::string log;
    EXPECT_TRUE(decodes_cleanly(path("snapshot.mov"), &log)) << log;
}

TEST_F(MovieWriterMedia, WriteErrorsAreReported) {
    auto w = MovieWriter::create({.path = "/dev/full",
                                  .video = MovieVideoConfig{.width = 160, .height = 120, .fps = 30}});
    std::string error;
    if (!w) {
        error = w.error();
    } else {
        for (int i = 0; i < 200 && error.empty(); ++i) {
            Image f = frame_for(i, 160, 120);
            auto r = (*w)->write_video(f.view(), i);
            if (!r) error = r.error();
        }
        if (error.empty()) {
            auto r = (*w)->finish();
            ASSERT_FALSE(r);
            error = r.error();
        }
    }
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;

    auto bad = MovieWriter::create({.path = path("odd.mov"), .video = MovieVideoConfig{.width = 161, .height = 120}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              fmt::format("failed to create movie writer for {}: video size 161x120 is not even or out of range",
                          path("odd.mov")));
}

TEST_F(MovieWriterMedia, StreamingM4aIsAacOfTheWrittenLength) {
    for (auto layout : {MovieLayout::Fragmented, MovieLayout::Faststart}) {
        std::string file = path(layout == MovieLayout::Fragmented ? "mic.m4a" : "export.m4a");
        auto w = M4aStreamWriter::create({.path = file, .sample_rate_hz = 48000, .channels = 1, .layout = layout});
        ASSERT_TRUE(w) << w.error();
        auto tone = sine(880, 96000, 1);
        for (std::size_t at = 0; at < tone.size(); at += 480) {
            ASSERT_TRUE(w->write({tone.data() + at, 480}));
        }
        EXPECT_EQ(w->frames(), 96000u);
        ASSERT_TRUE(w->finish());
        auto p = probe_written(file);
        ASSERT_EQ(p["streams"].size(), 1u);
        EXPECT_EQ(p["streams"][0]["codec_name"], "aac");
        EXPECT_EQ(p["format"]["format_name"].get<std::string>().find("mp4") != std::string::npos, true);
        auto decoded = decode_audio(file, {}, 48000, 1);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_NEAR(static_cast<double>(decoded->frames), 96000.0, 48.0 * 30);
        EXPECT_NEAR(frequency(decoded->samples, 1, 48000), 880.0, 2.0);
        std::string log;
        EXPECT_TRUE(decodes_cleanly(file, &log)) << log;
    }
}

}  // namespace
}  // namespace platform::media
