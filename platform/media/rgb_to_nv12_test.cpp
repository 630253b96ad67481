// The RGB -> NV12 kernel: the vector kernel against its scalar twin byte for byte, both against
// the BT.709 formula in floating point, and the matrix against ffmpeg's own conversion.
#include "platform/media/rgb_to_nv12.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "platform/process/process.h"

namespace platform::media {
namespace {

Image random_rgb(PixelFormat format, int width, int height, std::uint32_t seed) {
    Image img = *Image::create(format, width, height);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) img.plane(0)[y * img.stride(0) + x] = static_cast<std::uint8_t>(rng());
    return img;
}

struct Size {
    int width, height;
};

class RgbToNv12Sizes : public ::testing::TestWithParam<Size> {};

TEST_P(RgbToNv12Sizes, VectorEqualsScalarAndFormula) {
    auto [w, h] = GetParam();
    for (PixelFormat format : {PixelFormat::Bgra, PixelFormat::Rgba}) {
        Image src = random_rgb(format, w, h, static_cast<std::uint32_t>(w * 131 + h));
        Image scalar = *Image::create(PixelFormat::Nv12, w, h);
        Image pooled = *Image::create(PixelFormat::Nv12, w, h);
        rgb_to_nv12_rows_scalar(src.view(), scalar.view(), 0, h / 2);
        ASSERT_TRUE(rgb_to_nv12(src.view(), pooled.view()));
        Image vector = *Image::create(PixelFormat::Nv12, w, h);
        bool const has_vector = rgb_to_nv12_rows_vector(src.view(), vector.view(), 0, h / 2);
        int const ri = format == PixelFormat::Rgba ? 0 : 2, bi = 2 - ri;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t const* p = src.plane(0) + y * src.stride(0) + x * 4;
                double yf = 16 + 219.0 / 255 * (0.2126 * p[ri] + 0.7152 * p[1] + 0.0722 * p[bi]);
                int got = scalar.plane(0)[y * scalar.stride(0) + x];
                ASSERT_LE(std::abs(got - yf), 0.51) << x << "," << y;
                ASSERT_EQ(got, pooled.plane(0)[y * pooled.stride(0) + x]);
                if (has_vector) {
                    ASSERT_EQ(got, vector.plane(0)[y * vector.stride(0) + x]) << x << "," << y;
                }
            }
        }
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w; x += 2) {
                double r = 0, g = 0, b = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        std::uint8_t const* p = src.plane(0) + (2 * y + dy) * src.stride(0) + (x + dx) * 4;
                        r += p[ri] / 4.0;
                        g += p[1] / 4.0;
                        b += p[bi] / 4.0;
                    }
                double ey = 0.2126 * r + 0.7152 * g + 0.0722 * b;
                double cb = 128 + 224.0 / 255 * (b - ey) / 1.8556, cr = 128 + 224.0 / 255 * (r - ey) / 1.5748;
                std::uint8_t const* uv = scalar.plane(1) + y * scalar.stride(1) + x;
                ASSERT_LE(std::abs(uv[0] - cb), 0.51) << x << "," << y;
                ASSERT_LE(std::abs(uv[1] - cr), 0.51) << x << "," << y;
                ASSERT_EQ(uv[0], pooled.plane(1)[y * pooled.stride(1) + x]);
                ASSERT_EQ(uv[1], pooled.plane(1)[y * pooled.stride(1) + x + 1]);
                if (has_vector) {
                    ASSERT_EQ(uv[0], vector.plane(1)[y * vector.stride(1) + x]) << x << "," << y;
                    ASSERT_EQ(uv[1], vector.plane(1)[y * vector.stride(1) + x + 1]) << x << "," << y;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, RgbToNv12Sizes,
                         ::testing::Values(Size{2, 2}, Size{14, 6}, Size{16, 2}, Size{34, 10}, Size{1920, 1080},
                                           Size{638, 478}),
                         [](auto const& i) {
                             return std::to_string(i.param.width) + "x" + std::to_string(i.param.height);
                         });

TEST(RgbToNv12, GreyAndExtremesAreExact) {
    Image src = *Image::create(PixelFormat::Bgra, 32, 2);
    std::uint8_t const values[] = {0, 128, 255};
    for (int x = 0; x < 32; ++x)
        for (int y = 0; y < 2; ++y)
            for (int c = 0; c < 4; ++c) src.plane(0)[y * src.stride(0) + x * 4 + c] = values[(x / 2) % 3];
    Image dst = *Image::create(PixelFormat::Nv12, 32, 2);
    ASSERT_TRUE(rgb_to_nv12(src.view(), dst.view()));
    for (int x = 0; x < 32; x += 2) {
        int const v = values[(x / 2) % 3];
        EXPECT_EQ(dst.plane(0)[x], v == 0 ? 16 : v == 255 ? 235 : 126) << x;
        EXPECT_EQ(dst.plane(1)[x], 128);
        EXPECT_EQ(dst.plane(1)[x + 1], 128);
    }
}

TEST(RgbToNv12, RefusesMismatches) {
    Image rgb = *Image::create(PixelFormat::Bgra, 4, 4);
    Image nv = *Image::create(PixelFormat::Nv12, 4, 2);
    EXPECT_EQ(rgb_to_nv12(rgb.view(), nv.view()).error(), "rgb_to_nv12: source 4x4 and destination 4x2 differ");
    EXPECT_EQ(rgb_to_nv12(nv.view(), nv.view()).error(), "rgb_to_nv12: the source must be Bgra or Rgba");
    Image odd = *Image::create(PixelFormat::Bgra, 3, 2);
    ImageView fake_nv = nv.view();
    fake_nv.width = 3;
    fake_nv.height = 2;
    EXPECT_EQ(rgb_to_nv12(odd.view(), fake_nv).error(), "rgb_to_nv12: 3x2 is not an even size");
}

// Flat blocks leave chroma siting out of it, so ffmpeg's BT.709 conversion must agree (its
// fixed-point chroma rounds up to 3 steps apart from the exact formula; BT.601 would be ~10 off).
TEST(RgbToNv12Media, MatchesFfmpegOnFlatBlocks) {
    int const w = 64, h = 16;
    Image src = *Image::create(PixelFormat::Bgra, w, h);
    std::mt19937 rng(7);
    std::string raw;
    for (int by = 0; by < h; by += 8)
        for (int bx = 0; bx < w; bx += 8) {
            std::uint8_t c[4] = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), 255};
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) std::memcpy(src.plane(0) + y * src.stride(0) + x * 4, c, 4);
        }
    for (int y = 0; y < h; ++y) raw.append(reinterpret_cast<char const*>(src.plane(0) + y * src.stride(0)), w * 4);
    auto out = process::run({"ffmpeg",
                             {"-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr0", "-s", "64x16", "-i", "-", "-vf",
                              "scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int",
                              "-pix_fmt", "nv12", "-f", "rawvideo", "-"},
                             std::nullopt,
                             {},
                             raw});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    ASSERT_EQ(out->stdout_bytes.size(), std::size_t(w * h * 3 / 2));
    Image dst = *Image::create(PixelFormat::Nv12, w, h);
    ASSERT_TRUE(rgb_to_nv12(src.view(), dst.view()));
    auto const* ref = reinterpret_cast<std::uint8_t const*>(out->stdout_bytes.data());
    for (int y = 1; y < h - 1; ++y)
        for (int x = 0; x < w; ++x) {
            if (x % 8 == 0 || x % 8 == 7 || y % 8 == 0 || y % 8 == 7) continue;  // block edges
            EXPECT_NEAR(dst.plane(0)[y * dst.stride(0) + x], ref[y * w + x], 1) << x << "," << y;
        }
    for (int y = 1; y < h / 2 - 1; ++y)
        for (int x = 2; x < w - 2; ++x) {
            if ((x / 2) % 4 == 0 || (x / 2) % 4 == 3 || y % 4 == 0 || y % 4 == 3) continue;
            EXPECT_NEAR(dst.plane(1)[y * dst.stride(1) + x], ref[w * h + y * w + x], 3) << x << "," << y;
        }
}

}  // namespace
}  // namespace platform::media
