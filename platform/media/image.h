#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/base/result.h"

namespace platform::media {

// 8-bit pixel layouts shared by capture, preview and export. Bgra also holds BGRX (the fourth byte
// ignored); Nv12 is video range (luma 16-235, chroma 16-240), a luma plane then interleaved CbCr.
enum class PixelFormat { Rgba, Bgra, Nv12 };

// The YUV matrix of an Nv12 image: BT.709 for what we write, the source's own tag when decoded,
// BT.601 for untagged standard definition.
enum class YuvMatrix { Bt601, Bt709 };

// A borrowed picture. Packed formats use plane 0 only; Nv12 uses plane 0 (luma) and plane 1
// (CbCr, half height, width rounded up to even). Strides are in bytes.
struct ImageView {
    PixelFormat format = PixelFormat::Rgba;
    int width = 0;
    int height = 0;
    std::uint8_t* data[2] = {nullptr, nullptr};
    int stride[2] = {0, 0};
    YuvMatrix matrix = YuvMatrix::Bt709;
};

// Bytes per pixel of plane 0 (4 for packed formats, 1 for Nv12's luma).
int bytes_per_pixel(PixelFormat format);

// An owning picture with 64-byte-aligned rows. Move-only; share across threads as
// std::shared_ptr<Image const> once it is filled.
class Image {
public:
    // Allocates a width x height image (sides 1..16384; Nv12 needs even sides). The pixels are
    // not cleared.
    static Result<Image> create(PixelFormat format, int width, int height,
                                YuvMatrix matrix = YuvMatrix::Bt709);

    Image() = default;
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;

    PixelFormat format() const { return m_view.format; }
    int width() const { return m_view.width; }
    int height() const { return m_view.height; }
    YuvMatrix matrix() const { return m_view.matrix; }
    void set_matrix(YuvMatrix matrix) { m_view.matrix = matrix; }
    bool empty() const { return m_view.width == 0; }

    // The whole picture; the const form's pointers must not be written through.
    ImageView view() { return m_view; }
    ImageView view() const { return m_view; }

    std::uint8_t* plane(int index) { return m_view.data[index]; }
    std::uint8_t const* plane(int index) const { return m_view.data[index]; }
    int stride(int index) const { return m_view.stride[index]; }

private:
    struct FreeAligned {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, FreeAligned> m_storage;
    ImageView m_view;
};

}  // namespace platform::media
