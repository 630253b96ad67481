#pragma once

#include <cstdint>

#include "platform/base/result.h"
#include "platform/media/image.h"

// Pixel kernels beside the shared image shape: YUV 4:2:0 to RGBA and NV12 with nearest scaling,
// RGBA fill and placement. Rows are split over the process-wide row pool; every output row is
// written by one worker, so results do not depend on the thread count.
namespace platform::media {

// A borrowed 8-bit YUV 4:2:0 picture: planar (Y, U, V) or NV12 (Y, interleaved CbCr in `u`).
// Chroma planes are ceil(width / 2) x ceil(height / 2).
struct Yuv420View {
    int width = 0;
    int height = 0;
    std::uint8_t const* y = nullptr;
    std::uint8_t const* u = nullptr;  // Cb plane, or interleaved CbCr when `interleaved`
    std::uint8_t const* v = nullptr;  // Cr plane; unused when `interleaved`
    int y_stride = 0;
    int u_stride = 0;
    int v_stride = 0;
    bool interleaved = false;
    YuvMatrix matrix = YuvMatrix::Bt601;
    bool full_range = false;  // luma 0-255 (JPEG range) instead of video range 16-235
};

// The YUV view of an Nv12 image.
Yuv420View yuv420_view(ImageView const& nv12);

// Nearest-neighbour source index for output index i when n_src samples are shown as n_dst: the
// sample under the output sample's centre, in 16.16 fixed point (the mapping ffmpeg's
// neighbour scaler uses, so frames compare with ffmpeg's own).
int nearest_source_index(int i, int n_src, int n_dst);

// Converts `src` to RGBA (alpha 255) at the size of `dst` (format Rgba), scaling by nearest
// neighbour. Each output pixel takes the luma under its centre and the chroma of that luma
// sample. Fails when `dst` is not Rgba or either side is empty.
// The AVX2 kernel is used where the processor has it and gives exactly the scalar twin's bytes.
Result<void> yuv420_to_rgba(Yuv420View const& src, ImageView const& dst);
// The scalar twin, for tests.
Result<void> yuv420_to_rgba_scalar(Yuv420View const& src, ImageView const& dst);

// Copies `src` into `dst` (format Nv12, even sides) scaled by nearest neighbour, luma and chroma
// planes each mapped on their own sizes. The matrix tag is the caller's to set on the image.
Result<void> yuv420_to_nv12(Yuv420View const& src, ImageView const& dst);

// Sets every pixel of an Rgba or Bgra picture to the four bytes b0..b3 (in memory order).
void fill_rgba(ImageView const& dst, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);

// Copies packed 4-byte pixels of `src` into `dst` with src's top-left at (x, y), clipped to dst.
void place_rgba(ImageView const& src, ImageView const& dst, int x, int y);

// An Rgba view over tightly packed bytes (stride width * 4).
ImageView packed_rgba_view(std::uint8_t* data, int width, int height);

}  // namespace platform::media
