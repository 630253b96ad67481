#include "platform/media/rgb_to_nv12.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/runtime/row_pool.h"

namespace platform::media {

namespace {

// BT.709 from full-range RGB to video-range Y'CbCr in Q15. Each chroma row sums to zero so grey
// stays exactly at 128; the luma row sums to 219/255.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int kCbR = -3298, kCbG = -11094, kCbB = 14392;
constexpr int kCrR = 14392, kCrG = -13072, kCrB = -1320;
constexpr int kYOffset = (16 << 15) + (1 << 14);
// Chroma works on the sum of four pixels, hence two more bits of shift.
constexpr int kCOffset = (128 << 17) + (1 << 16);

// Byte positions of red and blue within a pixel.
struct Order {
    int r, b;
};

Order order_of(PixelFormat format) { return format == PixelFormat::Rgba ? Order{0, 2} : Order{2, 0}; }

std::uint8_t clamp_u8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Scalar conversion of the pixel columns [x_begin, width) of one chroma row (two luma rows).
void convert_tail(ImageView const& src, ImageView const& dst, int row, int x_begin) {
    Order const o = order_of(src.format);
    std::uint8_t const* s0 = src.data[0] + static_cast<std::ptrdiff_t>(2 * row) * src.stride[0];
    std::uint8_t const* s1 = s0 + src.stride[0];
    std::uint8_t* y0 = dst.data[0] + static_cast<std::ptrdiff_t>(2 * row) * dst.stride[0];
    std::uint8_t* y1 = y0 + dst.stride[0];
    std::uint8_t* uv = dst.data[1] + static_cast<std::ptrdiff_t>(row) * dst.stride[1];
    for (int x = x_begin; x < src.width; x += 2) {
        int sr = 0, sg = 0, sb = 0;
        for (int dx = 0; dx < 2; ++dx) {
            for (int dy = 0; dy < 2; ++dy) {
                std::uint8_t const* p = (dy ? s1 : s0) + (x + dx) * 4;
                int r = p[o.r], g = p[1], b = p[o.b];
                (dy ? y1 : y0)[x + dx] = clamp_u8((kYR * r + kYG * g + kYB * b + kYOffset) >> 15);
                sr += r;
                sg += g;
                sb += b;
            }
        }
        uv[x] = clamp_u8((kCbR * sr + kCbG * sg + kCbB * sb + kCOffset) >> 17);
        uv[x + 1] = clamp_u8((kCrR * sr + kCrG * sg + kCrB * sb + kCOffset) >> 17);
    }
}

// Luma of 8 pixels (32 bytes) as eight 32-bit values in pixel order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px, __m256i coef, __m256i offset) {
    __m256i const zero = _mm256_setzero_si256();
    // Per 128-bit lane: lo holds pixels 0,1 and hi pixels 2,3 as 16-bit components.
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coef);
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coef);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), offset), 15);
}

// Cb, Cr of the four 2 x 2 blocks under 8 pixels of two rows, interleaved as NV12 stores them.
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i a, __m256i b, __m256i coef, __m256i offset) {
    __m256i const zero = _mm256_setzero_si256();
    __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
    __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
    // Add the two pixels of each block so both 64-bit halves hold the block's sum.
    lo = _mm256_add_epi16(lo, _mm256_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
    hi = _mm256_add_epi16(hi, _mm256_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
    __m256i ml = _mm256_madd_epi16(lo, coef);
    __m256i mh = _mm256_madd_epi16(hi, coef);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(ml, mh), offset), 17);
}

// Eight 32-bit values of each of two vectors to 16 bytes in order.
__attribute__((target("avx2"))) inline __m128i pack16(__m256i a, __m256i b) {
    __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

__attribute__((target("avx2"))) void convert_rows_avx2(ImageView const& src, ImageView const& dst, int row_begin,
                                                       int row_end) {
    Order const o = order_of(src.format);
    auto component = [&](int r, int g, int b) {
        std::array<short, 4> c{};
        c[o.r] = short(r);
        c[1] = short(g);
        c[o.b] = short(b);
        return c;
    };
    auto const yc = component(kYR, kYG, kYB);
    auto const cb = component(kCbR, kCbG, kCbB);
    auto const cr = component(kCrR, kCrG, kCrB);
    __m256i const ycoef_v = _mm256_setr_epi16(yc[0], yc[1], yc[2], 0, yc[0], yc[1], yc[2], 0, yc[0], yc[1], yc[2],
                                              0, yc[0], yc[1], yc[2], 0);
    __m256i const ccoef_v = _mm256_setr_epi16(cb[0], cb[1], cb[2], 0, cr[0], cr[1], cr[2], 0, cb[0], cb[1], cb[2],
                                              0, cr[0], cr[1], cr[2], 0);
    __m256i const yoff = _mm256_set1_epi32(kYOffset);
    __m256i const coff = _mm256_set1_epi32(kCOffset);
    int const vector_width = src.width & ~15;
    for (int row = row_begin; row < row_end; ++row) {
        std::uint8_t const* s0 = src.data[0] + static_cast<std::ptrdiff_t>(2 * row) * src.stride[0];
        std::uint8_t const* s1 = s0 + src.stride[0];
        std::uint8_t* y0 = dst.data[0] + static_cast<std::ptrdiff_t>(2 * row) * dst.stride[0];
        std::uint8_t* y1 = y0 + dst.stride[0];
        std::uint8_t* uv = dst.data[1] + static_cast<std::ptrdiff_t>(row) * dst.stride[1];
        for (int x = 0; x < vector_width; x += 16) {
            __m256i a0 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s0 + x * 4));
            __m256i a1 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s0 + x * 4 + 32));
            __m256i b0 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s1 + x * 4));
            __m256i b1 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s1 + x * 4 + 32));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
                             pack16(luma8(a0, ycoef_v, yoff), luma8(a1, ycoef_v, yoff)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
                             pack16(luma8(b0, ycoef_v, yoff), luma8(b1, ycoef_v, yoff)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x),
                             pack16(chroma8(a0, b0, ccoef_v, coff), chroma8(a1, b1, ccoef_v, coff)));
        }
        if (vector_width < src.width) convert_tail(src, dst, row, vector_width);
    }
}

bool has_avx2() {
    static bool const yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace

void rgb_to_nv12_rows_scalar(ImageView const& src, ImageView const& dst, int row_begin, int row_end) {
    for (int row = row_begin; row < row_end; ++row) convert_tail(src, dst, row, 0);
}

bool rgb_to_nv12_rows_vector(ImageView const& src, ImageView const& dst, int row_begin, int row_end) {
    if (!has_avx2()) return false;
    convert_rows_avx2(src, dst, row_begin, row_end);
    return true;
}

Result<void> rgb_to_nv12(ImageView const& src, ImageView const& dst) {
    if (src.format != PixelFormat::Bgra && src.format != PixelFormat::Rgba)
        return fail("rgb_to_nv12: the source must be Bgra or Rgba");
    if (dst.format != PixelFormat::Nv12) return fail("rgb_to_nv12: the destination must be Nv12");
    if (src.width != dst.width || src.height != dst.height)
        return fail("rgb_to_nv12: source {}x{} and destination {}x{} differ", src.width, src.height, dst.width,
                    dst.height);
    if (src.width <= 0 || src.height <= 0 || src.width % 2 || src.height % 2)
        return fail("rgb_to_nv12: {}x{} is not an even size", src.width, src.height);
    if (src.stride[0] < src.width * 4 || dst.stride[0] < dst.width || dst.stride[1] < dst.width ||
        !src.data[0] || !dst.data[0] || !dst.data[1])
        return fail("rgb_to_nv12: a plane is missing or its stride is too small");
    int const rows = src.height / 2;
    bool const vector = has_avx2();
    // About 64 KiB of source per chunk keeps the dispatch cost far below the work.
    int64_t const grain = std::max<int64_t>(1, 8192 / std::max(src.width, 1));
    runtime::row_pool().parallel_for(rows, grain, [&](int64_t begin, int64_t end) {
        if (vector)
            convert_rows_avx2(src, dst, static_cast<int>(begin), static_cast<int>(end));
        else
            rgb_to_nv12_rows_scalar(src, dst, static_cast<int>(begin), static_cast<int>(end));
    });
    return {};
}

}  // namespace platform::media
