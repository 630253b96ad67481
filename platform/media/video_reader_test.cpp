// The libav video reader and the YUV kernels against clips made by scripts/make-index-clip and
// ffmpeg's own reading of them; bad files end in errors that name the path.
#include "platform/media/video_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/fs/temp_dir.h"
#include "platform/media/image_convert.h"
#include "platform/media/testing/index_clip.h"
#include "platform/process/process.h"

namespace platform::media {
namespace {

struct VideoReaderMedia : ::testing::Test {
    static inline platform::fs::TempDir* dir = nullptr;
    static void SetUpTestSuite() { dir = new platform::fs::TempDir(*platform::fs::TempDir::create("video-reader")); }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string clip(char const* name, std::vector<std::string> options) {
        std::string const out = (dir->path() / name).string();
        if (!std::filesystem::exists(out)) {
            options.insert(options.begin(), out);
            auto r = process::run({testing::index_clip_script().string(), options});
            EXPECT_TRUE(r && r->success()) << (r ? r->stderr_bytes : r.error());
        }
        return out;
    }
    static std::string write(char const* name, std::string const& bytes) {
        std::string const p = (dir->path() / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

TEST_F(VideoReaderMedia, StreamsAndForwardReading) {
    std::string const path = clip("a.mp4", {"--size", "320x180", "--fps", "25", "--duration", "1", "--rotation", "90",
                                            "--disabled-first"});
    auto streams = list_video_streams(path);
    ASSERT_TRUE(streams) << streams.error();
    ASSERT_EQ(streams->size(), 2u);
    EXPECT_FALSE((*streams)[0].enabled);
    EXPECT_TRUE((*streams)[1].enabled);
    EXPECT_TRUE((*streams)[1].decodable);
    EXPECT_EQ((*streams)[1].width, 180);  // stored sideways
    EXPECT_EQ((*streams)[1].height, 320);
    EXPECT_EQ((*streams)[1].matrix, (std::array<double, 6>{0, 1, -1, 0, 0, 0}));
    EXPECT_DOUBLE_EQ((*streams)[1].nominal_fps, 25.0);

    // From 410 ms: the frame shown then is index 10 (400 ms), then the rest in order.
    auto reader = VideoReader::open(path, {.stream_index = (*streams)[1].index, .start_ms = 410, .width = 90, .height = 160,
                                           .format = PixelFormat::Nv12});
    ASSERT_TRUE(reader) << reader.error();
    int expected = 10;
    while (true) {
        auto f = (*reader)->next();
        ASSERT_TRUE(f) << f.error();
        if (!*f) break;
        EXPECT_NEAR((*f)->time_ms, expected * 40.0, 0.01);
        auto pic = (*f)->picture();
        ASSERT_TRUE(pic) << pic.error();
        EXPECT_EQ((*pic)->width(), 90);
        EXPECT_EQ((*pic)->height(), 160);
        ++expected;
    }
    EXPECT_EQ(expected, 25);
    // After the end of the last frame nothing is delivered.
    auto past = VideoReader::open(path, {.stream_index = (*streams)[1].index, .start_ms = 1200});
    ASSERT_TRUE(past);
    auto none = (*past)->next();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(VideoReaderMedia, UntaggedSourcesConvertAsBt601) {
    std::string const path = clip("u.mp4", {"--size", "320x180", "--matrix", "untagged", "--duration", "0.2"});
    auto reader = VideoReader::open(path, {.stream_index = 0});
    ASSERT_TRUE(reader) << reader.error();
    auto f = (*reader)->next();
    ASSERT_TRUE(f && *f);
    auto pic = (*f)->picture();
    ASSERT_TRUE(pic);
    EXPECT_EQ((*pic)->matrix(), YuvMatrix::Bt601);
    EXPECT_EQ(testing::read_frame_index((*pic)->view()), 0);
    auto ref = process::run({"ffmpeg", {"-v", "error", "-i", path, "-frames:v", "1", "-vf", "scale=in_color_matrix=bt601",
                                        "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"}});
    ASSERT_TRUE(ref && ref->success());
    ASSERT_EQ(ref->stdout_bytes.size(), 320u * 180 * 4);
    int worst = 0;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 320 * 4; ++x)
            worst = std::max(worst, std::abs(int((*pic)->plane(0)[y * (*pic)->stride(0) + x]) -
                                             int(static_cast<std::uint8_t>(ref->stdout_bytes[y * 320 * 4 + x]))));
    EXPECT_LE(worst, 3);
}

TEST_F(VideoReaderMedia, BadInputsAreErrorsNamingThePath) {
    std::string whole;
    {
        std::ifstream in(clip("b.mp4", {"--size", "320x180", "--duration", "1"}), std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> const paths = {
        write("truncated.mp4", whole.substr(0, whole.size() / 2)),
        write("text.mov", "not a movie at all\n"),
        write("empty.mp4", ""),
        write("huge.y4m", "YUV4MPEG2 W20000 H20000 F30:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(64, '\0')),
        write("lying.y4m", "YUV4MPEG2 W64 H64 F30:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(10, '\x7f')),
        dir->path().string(),
        "/dev/zero",
        (dir->path() / "missing.mp4").string(),
    };
    for (auto const& p : paths) {
        SCOPED_TRACE(p);
        auto streams = list_video_streams(p);
        if (!streams) {
            EXPECT_NE(streams.error().find(p), std::string::npos) << streams.error();
            continue;
        }
        for (auto const& s : *streams) {
            auto reader = VideoReader::open(p, {.stream_index = s.index, .width = 64, .height = 36});
            if (!reader) {
                EXPECT_NE(reader.error().find(p), std::string::npos) << reader.error();
                continue;
            }
            for (int i = 0; i < 100; ++i) {
                auto f = (*reader)->next();
                if (!f) {
                    EXPECT_NE(f.error().find(p), std::string::npos) << f.error();
                    break;
                }
                if (!*f) break;
                auto pic = (*f)->picture();
                if (pic) {
                    EXPECT_EQ((*pic)->width(), 64);
                }
            }
        }
    }
}

TEST(ImageConvert, NeighbourMappingAndKernels) {
    // The centre sample in 16.16 fixed point: 1920 -> 640 takes 1, 4, 7, ...; enlarging repeats.
    EXPECT_EQ(nearest_source_index(0, 1920, 640), 1);
    EXPECT_EQ(nearest_source_index(1, 1920, 640), 4);
    EXPECT_EQ(nearest_source_index(639, 1920, 640), 1918);
    EXPECT_EQ(nearest_source_index(0, 2, 4), 0);
    EXPECT_EQ(nearest_source_index(1, 2, 4), 0);
    EXPECT_EQ(nearest_source_index(2, 2, 4), 1);
    EXPECT_EQ(nearest_source_index(5, 3, 3), 2);  // clamped

    // BT.709 red in video range.
    std::uint8_t y[4] = {63, 63, 63, 63}, u[1] = {102}, v[1] = {240};
    Yuv420View src{.width = 2, .height = 2, .y = y, .u = u, .v = v, .y_stride = 2, .u_stride = 1, .v_stride = 1,
                   .matrix = YuvMatrix::Bt709};
    std::vector<std::uint8_t> out(2 * 2 * 4);
    ASSERT_TRUE(yuv420_to_rgba(src, packed_rgba_view(out.data(), 2, 2)));
    EXPECT_EQ(out[0], 255);
    EXPECT_LE(out[1], 2);
    EXPECT_LE(out[2], 2);
    EXPECT_EQ(out[3], 255);
    std::uint8_t grey_y[4] = {16, 235, 16, 235}, grey_c[1] = {128};
    Yuv420View grey{.width = 2, .height = 2, .y = grey_y, .u = grey_c, .v = grey_c, .y_stride = 2, .u_stride = 1,
                    .v_stride = 1};
    ASSERT_TRUE(yuv420_to_rgba(grey, packed_rgba_view(out.data(), 2, 2)));
    EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 8)), (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));

    auto nv = *Image::create(PixelFormat::Nv12, 4, 2);
    ASSERT_TRUE(yuv420_to_nv12(grey, nv.view()));
    EXPECT_EQ(nv.plane(0)[0], 16);
    EXPECT_EQ(nv.plane(0)[1], 16);
    EXPECT_EQ(nv.plane(0)[2], 235);
    EXPECT_EQ(nv.plane(1)[0], 128);
    EXPECT_FALSE(yuv420_to_nv12(grey, packed_rgba_view(out.data(), 2, 2)));

    std::vector<std::uint8_t> canvas(3 * 2 * 4, 9);
    fill_rgba(packed_rgba_view(canvas.data(), 3, 2), 1, 2, 3, 4);
    std::vector<std::uint8_t> dot = {7, 7, 7, 7};
    place_rgba(packed_rgba_view(dot.data(), 1, 1), packed_rgba_view(canvas.data(), 3, 2), 2, 1);
    place_rgba(packed_rgba_view(dot.data(), 1, 1), packed_rgba_view(canvas.data(), 3, 2), 5, 5);  // outside
    EXPECT_EQ(canvas[(1 * 3 + 2) * 4], 7);
    EXPECT_EQ(canvas[0], 1);
    EXPECT_EQ(canvas[3], 4);
}

TEST(ImageConvert, VectorKernelGivesTheScalarTwinsBytes) {
    std::mt19937 rng(7);
    for (auto [sw, sh, dw, dh] : {std::tuple{1920, 1080, 1280, 720}, std::tuple{33, 17, 61, 9}, std::tuple{7, 5, 7, 5}}) {
        int const cw = (sw + 1) / 2, ch = (sh + 1) / 2;
        std::vector<std::uint8_t> y(sw * sh), uv(cw * ch * 2);
        for (auto& b : y) b = static_cast<std::uint8_t>(rng());
        for (auto& b : uv) b = static_cast<std::uint8_t>(rng());
        for (bool full : {false, true}) {
            Yuv420View src{.width = sw, .height = sh, .y = y.data(), .u = uv.data(), .y_stride = sw, .u_stride = cw * 2,
                           .interleaved = true, .matrix = YuvMatrix::Bt709, .full_range = full};
            std::vector<std::uint8_t> a(dw * dh * 4), b(dw * dh * 4);
            ASSERT_TRUE(yuv420_to_rgba(src, packed_rgba_view(a.data(), dw, dh)));
            ASSERT_TRUE(yuv420_to_rgba_scalar(src, packed_rgba_view(b.data(), dw, dh)));
            EXPECT_EQ(a, b) << sw << "x" << sh << " -> " << dw << "x" << dh;
        }
    }
}

}  // namespace
}  // namespace platform::media
