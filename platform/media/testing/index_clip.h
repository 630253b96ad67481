#pragma once

// Test support: reads the frame index that scripts/make-index-clip paints into every frame (the
// top half of the upright picture is an 8 x 2 grid of cells, row-major from the top-left, cell k
// white when bit k of the index is set). Works on any decoded size and on RGBA, BGRA or NV12
// pictures, as long as the picture is upright and uncropped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/media/image.h"

namespace platform::media::testing {

inline constexpr int kIndexCodeColumns = 8;
inline constexpr int kIndexCodeRows = 2;
// The indices of the not-enabled first track that --disabled-first writes start here.
inline constexpr int kDisabledTrackIndexOffset = 30000;

// The path of the generator script in the source tree.
inline std::filesystem::path index_clip_script() {
    return std::filesystem::path(FENDRA_SOURCE_DIR) / "scripts" / "make-index-clip";
}

// The index coded in `view`, or nullopt when a cell is neither clearly white nor clearly black
// (the picture is not an index clip frame, or is rotated or cropped).
inline std::optional<int> read_frame_index(ImageView const& view) {
    if (view.width < kIndexCodeColumns * 2 || view.height < kIndexCodeRows * 4 || !view.data[0]) return std::nullopt;
    int const cell_w = view.width / kIndexCodeColumns;
    int const cell_h = (view.height / 2) / kIndexCodeRows;
    int index = 0;
    for (int bit = 0; bit < kIndexCodeColumns * kIndexCodeRows; ++bit) {
        int const col = bit % kIndexCodeColumns;
        int const row = bit / kIndexCodeColumns;
        // The middle half of the cell: away from the edges that scaling and chroma blur.
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        for (int y = row * cell_h + cell_h / 4; y < row * cell_h + (3 * cell_h) / 4; ++y) {
            std::uint8_t const* line = view.data[0] + static_cast<std::ptrdiff_t>(y) * view.stride[0];
            for (int x = col * cell_w + cell_w / 4; x < col * cell_w + (3 * cell_w) / 4; ++x) {
                if (view.format == PixelFormat::Nv12) {
                    // Video-range luma: black 16, white 235.
                    sum += line[x] < 126 ? 0 : 255;
                } else {
                    std::uint8_t const* p = line + x * 4;
                    sum += (p[0] + p[1] + p[2]) / 3;
                }
                ++count;
            }
        }
        if (count == 0) return std::nullopt;
        double const mean = static_cast<double>(sum) / static_cast<double>(count);
        if (mean > 192.0) index |= 1 << bit;
        else if (mean >= 64.0) return std::nullopt;
    }
    return index;
}

// The same for tightly packed RGBA bytes.
inline std::optional<int> read_frame_index_rgba(std::uint8_t const* rgba, int width, int height) {
    ImageView view;
    view.format = PixelFormat::Rgba;
    view.width = width;
    view.height = height;
    view.data[0] = const_cast<std::uint8_t*>(rgba);
    view.stride[0] = width * 4;
    return read_frame_index(view);
}

}  // namespace platform::media::testing
