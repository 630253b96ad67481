#include "platform/media/image_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "platform/runtime/row_pool.h"

namespace platform::media {

namespace {

// Rows per chunk so that one chunk holds at least ~64 K pixels.
std::int64_t row_grain(int width) {
    return std::max<std::int64_t>(1, 65536 / std::max(width, 1));
}

constexpr int kFixedBits = 14;

// YUV -> RGB in 14-bit fixed point: R = Y' + rv V', G = Y' - gu U' - gv V', B = Y' + bu U', where
// Y' = (Y - y_offset) * yk and U', V' are the centred chroma.
struct YuvCoefficients {
    int y_offset;
    int yk, rv, gu, gv, bu;
};

YuvCoefficients coefficients(YuvMatrix matrix, bool full_range) {
    double kr = 0.299, kb = 0.114;
    if (matrix == YuvMatrix::Bt709) kr = 0.2126, kb = 0.0722;
    double const kg = 1.0 - kr - kb;
    double const y_scale = full_range ? 1.0 : 255.0 / 219.0;
    double const c_scale = full_range ? 1.0 : 255.0 / 224.0;
    double const one = double(1 << kFixedBits);
    auto fx = [&](double v) { return static_cast<int>(std::lround(v * one)); };
    return YuvCoefficients{
        .y_offset = full_range ? 0 : 16,
        .yk = fx(y_scale),
        .rv = fx(2.0 * (1.0 - kr) * c_scale),
        .gu = fx(2.0 * (1.0 - kb) * kb / kg * c_scale),
        .gv = fx(2.0 * (1.0 - kr) * kr / kg * c_scale),
        .bu = fx(2.0 * (1.0 - kb) * c_scale),
    };
}

inline std::uint8_t clamp_byte(int v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// A quarter level of rounding: halfway between exact rounding and the truncation of ffmpeg's
// scaled path, so decoded frames stay within a few levels of both.
constexpr int kRound = 1 << (kFixedBits - 2);

// Converts n samples (luma less its offset, centred chroma) to RGBA.
void yuv_to_rgba_scalar(std::int32_t const* y, std::int32_t const* u, std::int32_t const* v, int n,
                        YuvCoefficients const& k, std::uint8_t* out) {
    for (int x = 0; x < n; ++x) {
        int const yv = y[x] * k.yk + kRound;
        out[4 * x + 0] = clamp_byte((yv + k.rv * v[x]) >> kFixedBits);
        out[4 * x + 1] = clamp_byte((yv - k.gu * u[x] - k.gv * v[x]) >> kFixedBits);
        out[4 * x + 2] = clamp_byte((yv + k.bu * u[x]) >> kFixedBits);
        out[4 * x + 3] = 255;
    }
}

__attribute__((target("avx2"))) inline __m256i shift_clamp(__m256i a, __m256i zero, __m256i max) {
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a, kFixedBits), zero), max);
}

// The vector twin, eight samples at a time with the same integer steps (so the same bytes);
// answers how many samples it converted (a multiple of 8).
__attribute__((target("avx2"))) int yuv_to_rgba_avx2(std::int32_t const* y, std::int32_t const* u,
                                                     std::int32_t const* v, int n, YuvCoefficients const& k,
                                                     std::uint8_t* out) {
    __m256i const yk = _mm256_set1_epi32(k.yk), rv = _mm256_set1_epi32(k.rv), gu = _mm256_set1_epi32(k.gu);
    __m256i const gv = _mm256_set1_epi32(k.gv), bu = _mm256_set1_epi32(k.bu), rnd = _mm256_set1_epi32(kRound);
    __m256i const zero = _mm256_setzero_si256(), max = _mm256_set1_epi32(255);
    __m256i const alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256i const yy = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(y + x)), yk), rnd);
        __m256i const uu = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(u + x));
        __m256i const vv = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(v + x));
        __m256i const r = shift_clamp(_mm256_add_epi32(yy, _mm256_mullo_epi32(rv, vv)), zero, max);
        __m256i const g = shift_clamp(_mm256_sub_epi32(_mm256_sub_epi32(yy, _mm256_mullo_epi32(gu, uu)), _mm256_mullo_epi32(gv, vv)), zero, max);
        __m256i const b = shift_clamp(_mm256_add_epi32(yy, _mm256_mullo_epi32(bu, uu)), zero, max);
        __m256i const px = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(b, 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), px);
    }
    return x;
}

bool cpu_has_avx2() {
    static bool const yes = __builtin_cpu_supports("avx2");
    return yes;
}

std::vector<int> index_map(int n_src, int n_dst) {
    std::vector<int> map(static_cast<std::size_t>(n_dst));
    for (int i = 0; i < n_dst; ++i) map[i] = nearest_source_index(i, n_src, n_dst);
    return map;
}

bool valid(Yuv420View const& s) {
    return s.width > 0 && s.height > 0 && s.y && s.u && (s.interleaved || s.v);
}

}  // namespace

int nearest_source_index(int i, int n_src, int n_dst) {
    if (n_dst <= 0 || n_src <= 0) return 0;
    std::int64_t const inc = ((static_cast<std::int64_t>(n_src) << 16) + n_dst / 2) / n_dst;
    std::int64_t const at = ((2 * static_cast<std::int64_t>(i) + 1) * inc) >> 17;
    return static_cast<int>(std::clamp<std::int64_t>(at, 0, n_src - 1));
}

Yuv420View yuv420_view(ImageView const& nv12) {
    return Yuv420View{.width = nv12.width,
                      .height = nv12.height,
                      .y = nv12.data[0],
                      .u = nv12.data[1],
                      .y_stride = nv12.stride[0],
                      .u_stride = nv12.stride[1],
                      .interleaved = true,
                      .matrix = nv12.matrix};
}

ImageView packed_rgba_view(std::uint8_t* data, int width, int height) {
    ImageView v;
    v.format = PixelFormat::Rgba;
    v.width = width;
    v.height = height;
    v.data[0] = data;
    v.stride[0] = width * 4;
    return v;
}

Result<void> convert_to_rgba(Yuv420View const& src, ImageView const& dst, bool allow_vector);

Result<void> yuv420_to_rgba(Yuv420View const& src, ImageView const& dst) {
    return convert_to_rgba(src, dst, true);
}

Result<void> yuv420_to_rgba_scalar(Yuv420View const& src, ImageView const& dst) {
    return convert_to_rgba(src, dst, false);
}

Result<void> convert_to_rgba(Yuv420View const& src, ImageView const& dst, bool allow_vector) {
    if (dst.format != PixelFormat::Rgba || dst.width <= 0 || dst.height <= 0 || !dst.data[0])
        return fail("invalid RGBA destination {}x{}", dst.width, dst.height);
    if (!valid(src)) return fail("invalid YUV source {}x{}", src.width, src.height);
    YuvCoefficients const k = coefficients(src.matrix, src.full_range);
    // Luma under each output pixel's centre; chroma mapped on its own grid: horizontally onto
    // half the output width (a pair of output pixels shares one sample), vertically onto the
    // full output height. This is how ffmpeg's neighbour scaler sites chroma for RGB output.
    int const cw_src = (src.width + 1) / 2, ch_src = (src.height + 1) / 2;
    int const cw_dst = (dst.width + 1) / 2;
    std::vector<int> const xs = index_map(src.width, dst.width);
    std::vector<int> const cxs = index_map(cw_src, cw_dst);
    bool const vector = allow_vector && cpu_has_avx2();
    runtime::row_pool().parallel_for(dst.height, row_grain(dst.width), [&](std::int64_t r0, std::int64_t r1) {
        // One row of samples at a time: gathered by the neighbour maps, then converted.
        std::vector<std::int32_t> ys(static_cast<std::size_t>(dst.width)), us(ys.size()), vs(ys.size());
        for (std::int64_t r = r0; r < r1; ++r) {
            int const sy = nearest_source_index(static_cast<int>(r), src.height, dst.height);
            int const cy = nearest_source_index(static_cast<int>(r), ch_src, dst.height);
            std::uint8_t const* yrow = src.y + static_cast<std::ptrdiff_t>(sy) * src.y_stride;
            std::uint8_t const* urow = src.u + static_cast<std::ptrdiff_t>(cy) * src.u_stride;
            std::uint8_t const* vrow = src.interleaved ? urow : src.v + static_cast<std::ptrdiff_t>(cy) * src.v_stride;
            for (int x = 0; x < dst.width; ++x) {
                int const cx = cxs[x >> 1];
                ys[x] = yrow[xs[x]] - k.y_offset;
                if (src.interleaved) {
                    us[x] = urow[2 * cx] - 128;
                    vs[x] = urow[2 * cx + 1] - 128;
                } else {
                    us[x] = urow[cx] - 128;
                    vs[x] = vrow[cx] - 128;
                }
            }
            std::uint8_t* out = dst.data[0] + r * dst.stride[0];
            int done = vector ? yuv_to_rgba_avx2(ys.data(), us.data(), vs.data(), dst.width, k, out) : 0;
            yuv_to_rgba_scalar(ys.data() + done, us.data() + done, vs.data() + done, dst.width - done, k, out + 4 * done);
        }
    });
    return {};
}

Result<void> yuv420_to_nv12(Yuv420View const& src, ImageView const& dst) {
    if (dst.format != PixelFormat::Nv12 || dst.width < 2 || dst.height < 2 || dst.width % 2 || dst.height % 2 ||
        !dst.data[0] || !dst.data[1])
        return fail("invalid NV12 destination {}x{}", dst.width, dst.height);
    if (!valid(src)) return fail("invalid YUV source {}x{}", src.width, src.height);
    int const cw_src = (src.width + 1) / 2, ch_src = (src.height + 1) / 2;
    int const cw = dst.width / 2, ch = dst.height / 2;
    std::vector<int> const xs = index_map(src.width, dst.width);
    std::vector<int> const cxs = index_map(cw_src, cw);
    bool const same_size = src.width == dst.width && src.height == dst.height;
    // Luma rows first, then chroma rows, as one range: rows [0, h) luma, [h, h + h/2) chroma.
    runtime::row_pool().parallel_for(dst.height + ch, row_grain(dst.width), [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            if (r < dst.height) {
                int const sy = same_size ? static_cast<int>(r) : nearest_source_index(static_cast<int>(r), src.height, dst.height);
                std::uint8_t const* in = src.y + static_cast<std::ptrdiff_t>(sy) * src.y_stride;
                std::uint8_t* out = dst.data[0] + r * dst.stride[0];
                if (same_size) std::memcpy(out, in, static_cast<std::size_t>(dst.width));
                else
                    for (int x = 0; x < dst.width; ++x) out[x] = in[xs[x]];
            } else {
                int const cr = static_cast<int>(r - dst.height);
                int const sy = same_size ? cr : nearest_source_index(cr, ch_src, ch);
                std::uint8_t* out = dst.data[1] + static_cast<std::ptrdiff_t>(cr) * dst.stride[1];
                if (src.interleaved) {
                    std::uint8_t const* in = src.u + static_cast<std::ptrdiff_t>(sy) * src.u_stride;
                    if (same_size) std::memcpy(out, in, static_cast<std::size_t>(cw) * 2);
                    else
                        for (int x = 0; x < cw; ++x) {
                            out[2 * x] = in[2 * cxs[x]];
                            out[2 * x + 1] = in[2 * cxs[x] + 1];
                        }
                } else {
                    std::uint8_t const* u = src.u + static_cast<std::ptrdiff_t>(sy) * src.u_stride;
                    std::uint8_t const* v = src.v + static_cast<std::ptrdiff_t>(sy) * src.v_stride;
                    for (int x = 0; x < cw; ++x) {
                        int const sx = same_size ? x : cxs[x];
                        out[2 * x] = u[sx];
                        out[2 * x + 1] = v[sx];
                    }
                }
            }
        }
    });
    return {};
}

void fill_rgba(ImageView const& dst, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    if (dst.width <= 0 || dst.height <= 0 || !dst.data[0]) return;
    std::uint8_t const px[4] = {b0, b1, b2, b3};
    std::uint32_t word;
    std::memcpy(&word, px, 4);
    runtime::row_pool().parallel_for(dst.height, row_grain(dst.width), [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            std::uint8_t* out = dst.data[0] + r * dst.stride[0];
            for (int x = 0; x < dst.width; ++x) std::memcpy(out + 4 * x, &word, 4);
        }
    });
}

void place_rgba(ImageView const& src, ImageView const& dst, int x, int y) {
    if (!src.data[0] || !dst.data[0]) return;
    int const x0 = std::max(x, 0), y0 = std::max(y, 0);
    int const x1 = std::min(dst.width, x + src.width), y1 = std::min(dst.height, y + src.height);
    if (x0 >= x1 || y0 >= y1) return;
    std::size_t const bytes = static_cast<std::size_t>(x1 - x0) * 4;
    runtime::row_pool().parallel_for(y1 - y0, row_grain(x1 - x0), [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            int const dy = y0 + static_cast<int>(r);
            std::uint8_t const* in = src.data[0] + static_cast<std::ptrdiff_t>(dy - y) * src.stride[0] + (x0 - x) * 4;
            std::memcpy(dst.data[0] + static_cast<std::ptrdiff_t>(dy) * dst.stride[0] + x0 * 4, in, bytes);
        }
    });
}

}  // namespace platform::media
