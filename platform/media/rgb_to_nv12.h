#pragma once

#include "platform/base/result.h"
#include "platform/media/image.h"

namespace platform::media {

// Converts packed 8-bit RGB (Bgra/BGRX or Rgba; the fourth byte ignored) into NV12, BT.709, video
// range: luma per pixel, chroma from the mean of each 2 x 2 block. `dst` must be an Nv12 view of
// the same even width and height. Rows are split over the row pool; the vector kernel is used
// when the processor has AVX2 and gives exactly the scalar twin's bytes.
// Errors: "rgb_to_nv12: ..." naming the mismatch.
// Thread: any thread; writes only `dst`.
Result<void> rgb_to_nv12(ImageView const& src, ImageView const& dst);

// The scalar twin over chroma rows [row_begin, row_end) (luma rows 2 x that), for tests and as
// the reference the vector kernel is checked against.
void rgb_to_nv12_rows_scalar(ImageView const& src, ImageView const& dst, int row_begin, int row_end);

// The vector kernel over the same rows; false when this processor cannot run it.
bool rgb_to_nv12_rows_vector(ImageView const& src, ImageView const& dst, int row_begin, int row_end);

}  // namespace platform::media
