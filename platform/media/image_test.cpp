#include "platform/media/image.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace platform::media {
namespace {

TEST(Image, RowsAreAlignedAndPlanesSized) {
    auto rgba = Image::create(PixelFormat::Rgba, 17, 3);
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->stride(0) % 64, 0);
    EXPECT_GE(rgba->stride(0), 17 * 4);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rgba->plane(0)) % 64, 0u);
    EXPECT_EQ(rgba->plane(1), nullptr);

    auto nv12 = Image::create(PixelFormat::Nv12, 66, 4, YuvMatrix::Bt601);
    ASSERT_TRUE(nv12) << nv12.error();
    EXPECT_EQ(nv12->matrix(), YuvMatrix::Bt601);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(nv12->plane(1)) % 64, 0u);
    EXPECT_EQ(nv12->plane(1), nv12->plane(0) + nv12->stride(0) * 4);
    // Touch the last chroma byte: the allocation covers both planes.
    nv12->plane(1)[nv12->stride(1) * 1 + 65] = 7;
}

TEST(Image, RefusesBadSizes) {
    EXPECT_EQ(Image::create(PixelFormat::Rgba, 0, 4).error(), "invalid image size 0x4");
    EXPECT_EQ(Image::create(PixelFormat::Bgra, 16385, 4).error(), "invalid image size 16385x4");
    EXPECT_EQ(Image::create(PixelFormat::Nv12, 5, 4).error(), "NV12 image size must be even: 5x4");
}

}  // namespace
}  // namespace platform::media
