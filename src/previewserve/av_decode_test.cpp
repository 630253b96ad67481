// Frame decoding against index-coded clips made by ffmpeg, and ffmpeg's own extraction of the
// same frames.
#include "src/previewserve/av_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/media/image_convert.h"
#include "src/previewserve/video_test_support.h"

namespace fendra::previewserve::av_decode {
namespace {

using platform::media::testing::read_frame_index;
using testing::clip;
using testing::ffmpeg_frame;

std::unique_ptr<VideoDecoder> rgba_decoder(std::string const& path, std::uint32_t w, std::uint32_t h) {
    auto source = VideoSource::open(path);
    EXPECT_TRUE(source) << source.error();
    auto reader = source->build_reader_output(path, 0, w, h, ReaderPixelFormat::Bgra);
    EXPECT_TRUE(reader) << reader.error();
    return std::make_unique<VideoDecoder>(std::move(*source), std::move(*reader), w, h);
}

std::unique_ptr<VideoDecoderNv12> nv12_decoder(std::string const& path, std::uint32_t w, std::uint32_t h) {
    auto source = VideoSource::open(path);
    EXPECT_TRUE(source) << source.error();
    auto reader = source->build_reader_output(path, 0, w, h, ReaderPixelFormat::Nv12);
    EXPECT_TRUE(reader) << reader.error();
    return std::make_unique<VideoDecoderNv12>(std::move(*source), std::move(*reader), w, h);
}

int index_of(AvfSourceFrame const& f) {
    auto i = read_frame_index(f.image->view());
    EXPECT_TRUE(i) << "no index code";
    return i.value_or(-1);
}

// The frames a clip holds, as (index, time ms); index n is shown from n * 1000 / fps.
std::vector<int> kept_frames(std::string const& name, int count) {
    std::vector<int> out;
    for (int n = 0; n < count; ++n)
        if (name != "vfr" || n == 0 || n % 5 < 2 || n % 7 == 0) out.push_back(n);
    return out;
}

// The at-or-before answer: the last frame whose rounded time is at most t + 5.
int expected_index(std::vector<int> const& frames, double fps, std::uint64_t t) {
    int best = frames.front();
    for (int n : frames)
        if (std::llround(n * 1000.0 / fps) <= static_cast<long long>(t + 5)) best = n;
    return best;
}

TEST(AvDecodeMedia, ForwardPlaybackGivesTheFrameAtOrBeforeWithoutRebuilding) {
    struct Case {
        char const* name;
        double fps;
        int frames;
    };
    for (Case c : {Case{"30fps", 30, 120}, Case{"24fps", 24, 48}, Case{"vfr", 30, 60}}) {
        SCOPED_TRACE(c.name);
        std::string const path = clip(c.name);
        auto frames = kept_frames(c.name, c.frames);
        auto dec = rgba_decoder(path, 640, 360);
        for (std::uint64_t t = 0; t < 1900; t += 33) {
            auto f = dec->decode_frame_rgba(path, t, 640, 360);
            ASSERT_TRUE(f) << f.error();
            ASSERT_EQ(f->width, 640u);
            ASSERT_EQ(f->height, 360u);
            EXPECT_EQ(index_of(*f), expected_index(frames, c.fps, t)) << "t=" << t;
        }
        EXPECT_EQ(dec->stats().reader_builds, 0u);
    }
}

TEST(AvDecodeMedia, JumpsAndStepsBackRebuildTheReader) {
    std::string const path = clip("30fps");
    auto dec = rgba_decoder(path, 320, 180);
    ASSERT_EQ(index_of(*dec->decode_frame_rgba(path, 100, 320, 180)), 3);
    // Two seconds ahead: a new reader at the target.
    ASSERT_EQ(index_of(*dec->decode_frame_rgba(path, 2100, 320, 180)), 63);
    EXPECT_EQ(dec->stats().reader_builds, 1u);
    // 10 ms behind the frame the reader stands on.
    ASSERT_EQ(index_of(*dec->decode_frame_rgba(path, 2090, 320, 180)), 62);
    EXPECT_EQ(dec->stats().reader_builds, 2u);
    // A little behind (within 5 ms) or a little ahead keeps the reader.
    ASSERT_EQ(index_of(*dec->decode_frame_rgba(path, 2097, 320, 180)), 63);
    ASSERT_EQ(index_of(*dec->decode_frame_rgba(path, 2500, 320, 180)), 75);
    EXPECT_EQ(dec->stats().reader_builds, 2u);
    // A new size rebuilds, and a seek far back too.
    auto big = dec->decode_frame_rgba(path, 2500, 640, 360);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 640u);
    EXPECT_EQ(index_of(*big), 75);
    EXPECT_EQ(dec->stats().reader_builds, 3u);
    ASSERT_EQ(index_of(*dec->decode_frame_rgba(path, 500, 640, 360)), 15);
    EXPECT_EQ(dec->stats().reader_builds, 4u);
}

TEST(AvDecodeMedia, SamePositionAnswersFromTheCacheOnlyForTheSameSize) {
    std::string const path = clip("24fps");
    auto dec = rgba_decoder(path, 640, 360);
    auto a = dec->decode_frame_rgba(path, 500, 640, 360);
    auto b = dec->decode_frame_rgba(path, 500, 640, 360);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->image, b->image);
    auto c = dec->decode_frame_rgba(path, 500, 320, 180);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->width, 320u);
    EXPECT_EQ(index_of(*c), 12);
}

// Decoded RGBA equals ffmpeg's extraction (same neighbour mapping and matrix) within 2 levels.
TEST(AvDecodeMedia, PixelsMatchFfmpegsOwnExtraction) {
    std::string const path = clip("30fps");
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{640, 360}, std::pair{1280, 720}}) {
        SCOPED_TRACE(fmt::format("{}x{}", w, h));
        auto dec = rgba_decoder(path, w, h);
        auto f = dec->decode_frame_rgba(path, 1000, w, h);
        ASSERT_TRUE(f) << f.error();
        ASSERT_EQ(f->width, static_cast<std::uint32_t>(w));
        std::vector<std::uint8_t> ours = f->packed_rgba();
        std::string ref = ffmpeg_frame(path, 1.0, w, h, "rgba");
        ASSERT_EQ(ref.size(), ours.size());
        std::size_t off = 0;
        int worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            int const d = std::abs(int(ours[i]) - int(static_cast<std::uint8_t>(ref[i])));
            worst = std::max(worst, d);
            if (d > 2) ++off;
        }
        // Rounding differs from swscale's by under a level: a few pixels reach 3.
        EXPECT_LE(worst, 3);
        EXPECT_LT(static_cast<double>(off) / ours.size(), 0.005) << off << " bytes off by more than 2";
    }
}

TEST(AvDecodeMedia, Nv12MatchesFfmpegsNv12) {
    std::string const path = clip("30fps");
    auto dec = nv12_decoder(path, 640, 360);
    auto f = dec->decode_frame_pixel_buffer_retained(path, 1000, 640, 360);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(f->width, 640u);
    ASSERT_EQ(f->height, 360u);
    EXPECT_EQ(f->rotation_degrees, 0);
    std::string ref = ffmpeg_frame(path, 1.0, 640, 360, "nv12");
    ASSERT_EQ(ref.size(), 640u * 360 * 3 / 2);
    auto const& img = *f->pixel_buffer;
    EXPECT_EQ(img.matrix(), platform::media::YuvMatrix::Bt709);
    int worst_luma = 0;
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x)
            worst_luma = std::max(worst_luma, std::abs(int(img.plane(0)[y * img.stride(0) + x]) -
                                                       int(static_cast<std::uint8_t>(ref[y * 640 + x]))));
    EXPECT_LE(worst_luma, 2);
    std::size_t off = 0;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 640; ++x)
            off += std::abs(int(img.plane(1)[y * img.stride(1) + x]) -
                            int(static_cast<std::uint8_t>(ref[640 * 360 + y * 640 + x]))) > 2;
    EXPECT_LT(off, 640u * 180 / 100);
}

TEST(AvDecodeMedia, RotatedTrackComesOutUpright) {
    std::string const path = clip("rot90");
    auto info = video_source_display_info(path);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (VideoSourceDisplayInfo{1080, 1920, 90}));
    auto source = VideoSource::open(path);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->natural_width, 1920);
    EXPECT_EQ(source->natural_height, 1080);
    // Asking for 1080 x 1920 gives R = 1 and an upright frame of width 1080.
    auto dec = rgba_decoder(path, 1080, 1920);
    auto f = dec->decode_frame_rgba(path, 500, 1080, 1920);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->width, 1080u);
    EXPECT_EQ(f->height, 1920u);
    EXPECT_EQ(index_of(*f), 15);
    // The NV12 picture stays as stored; its rotation is the display layer's.
    auto nv = nv12_decoder(path, 540, 960);
    auto p = nv->decode_frame_pixel_buffer_retained(path, 500, 540, 960);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->width, 960u);
    EXPECT_EQ(p->height, 540u);
    EXPECT_EQ(p->rotation_degrees, 90);
}

TEST(AvDecodeMedia, DecodeScaleAndTrackChoice) {
    auto source = VideoSource::open(clip("30fps"));
    ASSERT_TRUE(source);
    EXPECT_DOUBLE_EQ(source->decode_scale(640, 360), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(source->decode_scale(3840, 2160), 1.0);
    EXPECT_NEAR(source->decode_scale(1919, 1079), 0.99907, 1e-5);
    auto reader = source->build_reader_output(source->path, 0, 1919, 1079, ReaderPixelFormat::Bgra);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->reader->width(), 1918);
    EXPECT_EQ(reader->reader->height(), 1079);
    EXPECT_DOUBLE_EQ(source->nominal_frame_rate, 30.0);

    // A not-enabled first track is passed over for the enabled one.
    std::string const disabled = clip("disabled");
    auto dec = rgba_decoder(disabled, 640, 360);
    auto f = dec->decode_frame_rgba(disabled, 200, 640, 360);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(index_of(*f), 6);
}

TEST(AvDecodeMedia, EndOfFileAndMissingVideo) {
    std::string const path = clip("24fps");  // 48 frames, the last at 1958 ms
    auto dec = rgba_decoder(path, 320, 180);
    ASSERT_TRUE(dec->decode_frame_rgba(path, 1500, 320, 180));
    // Reached by reading forward: the last frame.
    auto last = dec->decode_frame_rgba(path, 2450, 320, 180);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(index_of(*last), 47);
    // A new reader beyond the end has nothing to give.
    auto past = dec->decode_frame_rgba(path, 9000, 320, 180);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "AVAssetReader returned no image sample buffers for '" + path + "': status=Completed");

    std::string const audio = clip("audio");
    auto none = VideoSource::open(audio);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no video tracks found for '" + audio + "'");
    auto info = video_source_display_info(audio);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), none.error());
}

TEST(AvDecodeMedia, BadFilesAreErrorsNamingThePath) {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("av-decode-bad");
    auto write = [&](char const* name, std::string const& bytes) {
        std::string p = (dir.path() / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    std::string whole;
    {
        std::ifstream in(clip("24fps"), std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A huge frame: a y4m header that claims 20000 x 20000.
    std::string const huge = write("huge.y4m", "YUV4MPEG2 W20000 H20000 F30:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(64, '\0'));
    std::vector<std::string> paths = {
        write("truncated.mp4", whole.substr(0, whole.size() / 3)),
        write("text.mov", "this is not a movie\n"),
        write("empty.mp4", ""),
        huge,
        dir.path().string(),
        (dir.path() / "missing.mp4").string(),
    };
    for (auto const& p : paths) {
        SCOPED_TRACE(p);
        auto source = VideoSource::open(p);
        if (!source) {
            EXPECT_NE(source.error().find(p), std::string::npos) << source.error();
            continue;
        }
        // The truncated file opens (its index is whole); decoding fails or yields frames, never crashes.
        auto reader = source->build_reader_output(p, 0, 320, 180, ReaderPixelFormat::Bgra);
        if (!reader) {
            EXPECT_NE(reader.error().find(p), std::string::npos) << reader.error();
            continue;
        }
        VideoDecoder dec(std::move(*source), std::move(*reader), 320, 180);
        for (std::uint64_t t : {0u, 500u, 1500u}) {
            auto f = dec.decode_frame_rgba(p, t, 320, 180);
            if (!f) {
                EXPECT_NE(f.error().find(p), std::string::npos) << f.error();
            }
        }
    }
}

TEST(AvDecodeTransform, RecognisedSizesAndReaderMessages) {
    VideoSource s;
    s.natural_width = 1920;
    s.natural_height = 1080;
    s.preferred_transform = {0, 1, -1, 0, 1080, 0};
    auto [w, h] = s.transformed_natural_size();
    EXPECT_EQ(w, 1080);
    EXPECT_EQ(h, 1920);
    s.preferred_transform = {-1, 0, 0, -1, 1920, 1080};
    std::tie(w, h) = s.transformed_natural_size();
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);

    AssetReader r;
    EXPECT_EQ(reader_error_message(r, "/a.mov", "ctx"), "ctx for '/a.mov': status=Unknown");
    r.status = ReaderStatus::Failed;
    r.error = "boom";
    EXPECT_EQ(reader_error_message(r, "/a.mov", "ctx"), "ctx for '/a.mov': status=Failed error=boom");
}

TEST(AvDecodeTransform, QuarterTurnMovesEveryPixelOnce) {
    auto img = *platform::media::Image::create(platform::media::PixelFormat::Rgba, 3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) img.plane(0)[y * img.stride(0) + x * 4] = static_cast<std::uint8_t>(10 * y + x);
    auto shared = std::shared_ptr<platform::media::Image const>(std::make_shared<platform::media::Image>(std::move(img)));
    auto turned = orient_rgba(shared, {0, 1, -1, 0, 0, 0});
    ASSERT_TRUE(turned);
    ASSERT_EQ((*turned)->width(), 2);
    ASSERT_EQ((*turned)->height(), 3);
    // Clockwise: source (x, y) goes to (h - 1 - y, x).
    auto at = [&](int x, int y) { return (*turned)->plane(0)[y * (*turned)->stride(0) + x * 4]; };
    EXPECT_EQ(at(1, 0), 0);
    EXPECT_EQ(at(0, 0), 10);
    EXPECT_EQ(at(1, 2), 2);
    EXPECT_EQ(at(0, 2), 12);
}

}  // namespace
}  // namespace fendra::previewserve::av_decode
