#include "platform/media/image.h"

#include <cstdlib>

namespace platform::media {

namespace {
constexpr int kMaxSide = 16384;
constexpr std::size_t kRowAlign = 64;

int aligned_stride(int bytes) {
    return static_cast<int>((static_cast<std::size_t>(bytes) + kRowAlign - 1) / kRowAlign * kRowAlign);
}
}  // namespace

int bytes_per_pixel(PixelFormat format) {
    return format == PixelFormat::Nv12 ? 1 : 4;
}

void Image::FreeAligned::operator()(std::uint8_t* p) const {
    std::free(p);
}

Result<Image> Image::create(PixelFormat format, int width, int height, YuvMatrix matrix) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
        return fail("invalid image size {}x{}", width, height);
    if (format == PixelFormat::Nv12 && (width % 2 != 0 || height % 2 != 0))
        return fail("NV12 image size must be even: {}x{}", width, height);

    Image image;
    ImageView& v = image.m_view;
    v.format = format;
    v.width = width;
    v.height = height;
    v.matrix = matrix;
    v.stride[0] = aligned_stride(width * bytes_per_pixel(format));
    std::size_t const plane0 = static_cast<std::size_t>(v.stride[0]) * height;
    std::size_t plane1 = 0;
    if (format == PixelFormat::Nv12) {
        v.stride[1] = aligned_stride(width);
        plane1 = static_cast<std::size_t>(v.stride[1]) * (height / 2);
    }
    void* p = std::aligned_alloc(kRowAlign, plane0 + plane1);
    if (!p) return fail("out of memory for a {}x{} image", width, height);
    image.m_storage.reset(static_cast<std::uint8_t*>(p));
    v.data[0] = image.m_storage.get();
    v.data[1] = plane1 ? image.m_storage.get() + plane0 : nullptr;
    return image;
}

}  // namespace platform::media
