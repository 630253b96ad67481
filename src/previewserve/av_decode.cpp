#include "src/previewserve/av_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media/image_convert.h"
#include "platform/runtime/row_pool.h"

namespace fendra::previewserve::av_decode {

using platform::fail;
using platform::media::Image;
using platform::media::PixelFormat;
using platform::media::VideoFrame;

namespace {

bool near(double v, double want) {
    return std::abs(v - want) <= kTransformTolerance;
}

std::int32_t recognise_rotation(AffineTransform const& t) {
    if (near(t.a, 1) && near(t.b, 0) && near(t.c, 0) && near(t.d, 1)) return 0;
    if (near(t.a, 0) && near(t.b, 1) && near(t.c, -1) && near(t.d, 0)) return 90;
    if (near(t.a, -1) && near(t.b, 0) && near(t.c, 0) && near(t.d, -1)) return 180;
    if (near(t.a, 0) && near(t.b, -1) && near(t.c, 1) && near(t.d, 0)) return 270;
    return 0;
}

struct Bounds {
    double min_x, min_y, max_x, max_y;
};

Bounds transformed_bounds(AffineTransform const& t, double w, double h) {
    double const xs[4] = {0, w, 0, w};
    double const ys[4] = {0, 0, h, h};
    Bounds b{1e300, 1e300, -1e300, -1e300};
    for (int i = 0; i < 4; ++i) {
        double const x = t.a * xs[i] + t.c * ys[i] + t.tx;
        double const y = t.b * xs[i] + t.d * ys[i] + t.ty;
        b.min_x = std::min(b.min_x, x), b.max_x = std::max(b.max_x, x);
        b.min_y = std::min(b.min_y, y), b.max_y = std::max(b.max_y, y);
    }
    return b;
}

std::uint64_t round_ms(double ms) {
    double const r = std::round(ms);
    return r <= 0 ? 0 : static_cast<std::uint64_t>(r);
}

std::uint32_t reader_side(double scale, double natural) {
    return static_cast<std::uint32_t>(std::max(std::round(scale * std::max(natural, 1.0)), 2.0));
}

char const* status_name(ReaderStatus s) {
    switch (s) {
        case ReaderStatus::Unknown: return "Unknown";
        case ReaderStatus::Reading: return "Reading";
        case ReaderStatus::Completed: return "Completed";
        case ReaderStatus::Failed: return "Failed";
        case ReaderStatus::Cancelled: return "Cancelled";
    }
    return "Unknown";
}

// Reads one frame from the reader, tracking its status.
Result<std::optional<VideoFrame>> read_sample(AssetReader& r, std::string const& path) {
    if (!r.reader) return std::optional<VideoFrame>{};
    auto next = r.reader->next();
    if (!next) {
        r.status = ReaderStatus::Failed;
        r.error = next.error();
        return fail("failed while reading sample buffer for '{}': {}", path, next.error());
    }
    if (!*next) r.status = ReaderStatus::Completed;
    return std::move(*next);
}

// Rebuilds the reader of `core` at t for (w, h). On failure the old reader stays cancelled.
Result<void> rebuild(DecoderCore& core, std::string const& path, std::uint64_t t, std::uint32_t w, std::uint32_t h,
                     ReaderPixelFormat format) {
    core.reader.cancel();
    core.current.reset();
    core.last_target_ms.reset();
    core.target_width = w;
    core.target_height = h;
    core.reader_position_ms = t;
    ++core.stats.reader_builds;
    core.reader = TRY(core.source.build_reader_output(path, t, w, h, format));
    return {};
}

// Moves the reader of `core` to the frame shown at t (at or before t + 5 ms, its successor after
// it) and answers whether it was rebuilt. The reader keeps the successor as its look-ahead, so
// a caller asking again before that frame's time is answered without reading.
Result<bool> seek(DecoderCore& core, std::string const& path, std::uint64_t t, std::uint32_t w, std::uint32_t h,
                  ReaderPixelFormat format) {
    bool rebuilt = false;
    if (w != core.target_width || h != core.target_height || !core.reader.reader) {
        TRY_VOID(rebuild(core, path, t, w, h, format));
        rebuilt = true;
    } else if (!(t + kSeekToleranceMs >= core.reader_position_ms && t <= core.reader_position_ms + kForwardReuseWindowMs)) {
        TRY_VOID(rebuild(core, path, t, w, h, format));
        rebuilt = true;
    }
    std::uint64_t const reach = t + kSeekToleranceMs;
    int samples = 0;
    if (!core.current) {
        core.current = TRY(read_sample(core.reader, path));
        if (core.current) ++samples;
    }
    while (core.current && samples < kSamplesPerRequest) {
        if (!core.reader.lookahead) {
            core.reader.lookahead = TRY(read_sample(core.reader, path));
            if (!core.reader.lookahead) break;
            ++samples;
        }
        if (round_ms(core.reader.lookahead->time_ms) > reach) break;
        core.current = std::move(core.reader.lookahead);
        core.reader.lookahead.reset();
    }
    if (!core.current) {
        TRY_VOID(rebuild(core, path, t, w, h, format));
        rebuilt = true;
        core.current = TRY(read_sample(core.reader, path));
        if (core.current) ++samples;
        if (!core.current) return fail("{}", reader_error_message(core.reader, path, "AVAssetReader returned no image sample buffers"));
    }
    core.stats.samples_read += static_cast<std::uint64_t>(samples);
    core.reader_position_ms = round_ms(core.current->time_ms);
    return rebuilt;
}

}  // namespace

void AssetReader::cancel() {
    if (reader) status = ReaderStatus::Cancelled;
    reader.reset();
    lookahead.reset();
}

std::vector<std::uint8_t> AvfSourceFrame::packed_rgba() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    if (!image) return out;
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(out.data() + static_cast<std::size_t>(y) * width * 4, image->plane(0) + static_cast<std::ptrdiff_t>(y) * image->stride(0),
                    static_cast<std::size_t>(width) * 4);
    return out;
}

Result<VideoSource> VideoSource::open(std::string const& path) {
    auto streams = platform::media::list_video_streams(path);
    if (!streams) return fail("failed to load video tracks for '{}': {}", path, streams.error());
    if (streams->empty()) return fail("no video tracks found for '{}'", path);
    // The largest enabled, decodable track (the first of equals); else the first track.
    platform::media::VideoStreamInfo const* chosen = nullptr;
    for (auto const& s : *streams) {
        if (!s.enabled || !s.decodable) continue;
        double const area = std::abs(static_cast<double>(s.width) * s.height);
        if (!chosen || area > std::abs(static_cast<double>(chosen->width) * chosen->height)) chosen = &s;
    }
    if (!chosen) chosen = &streams->front();
    VideoSource src;
    src.path = path;
    src.stream_index = chosen->index;
    auto const& m = chosen->matrix;
    src.preferred_transform = AffineTransform{m[0], m[1], m[2], m[3], m[4], m[5]};
    src.rotation_degrees = recognise_rotation(src.preferred_transform);
    src.natural_width = std::abs(static_cast<double>(chosen->width));
    src.natural_height = std::abs(static_cast<double>(chosen->height));
    src.nominal_frame_rate = chosen->nominal_fps;
    return src;
}

std::pair<double, double> VideoSource::transformed_natural_size() const {
    double const w = std::max(natural_width, 1.0), h = std::max(natural_height, 1.0);
    if (preferred_transform.is_identity()) return {w, h};
    Bounds const b = transformed_bounds(preferred_transform, w, h);
    return {std::max(std::abs(std::ceil(b.max_x) - std::floor(b.min_x)), 1.0),
            std::max(std::abs(std::ceil(b.max_y) - std::floor(b.min_y)), 1.0)};
}

double VideoSource::decode_scale(std::uint32_t width, std::uint32_t height) const {
    auto const [dw, dh] = transformed_natural_size();
    return std::min({std::max<double>(width, 1) / std::max(dw, 1.0), std::max<double>(height, 1) / std::max(dh, 1.0), 1.0});
}

Result<AssetReader> VideoSource::build_reader_output(std::string const& p, std::uint64_t start_ms, std::uint32_t width,
                                                     std::uint32_t height, ReaderPixelFormat format) const {
    platform::media::VideoReaderOptions o;
    o.stream_index = stream_index;
    o.start_ms = static_cast<double>(start_ms);
    o.format = format == ReaderPixelFormat::Bgra ? PixelFormat::Rgba : PixelFormat::Nv12;
    if (width >= 2 && height >= 2) {
        double const r = decode_scale(width, height);
        std::uint32_t const w = reader_side(r, natural_width), h = reader_side(r, natural_height);
        if (w > platform::media::kMaxVideoSide || h > platform::media::kMaxVideoSide)
            return fail("failed to create AVAssetReader for '{}': output size {}x{} is too large", p, w, h);
        o.width = static_cast<int>(w);
        o.height = static_cast<int>(h);
    }
    auto reader = platform::media::VideoReader::open(path, o);
    if (!reader) return fail("failed to create AVAssetReader for '{}': {}", p, reader.error());
    AssetReader out;
    out.reader = std::move(*reader);
    out.status = ReaderStatus::Reading;
    return out;
}

std::string reader_error_message(AssetReader const& reader, std::string const& path, std::string const& context) {
    if (reader.error)
        return fmt::format("{} for '{}': status={} error={}", context, path, status_name(reader.status), *reader.error);
    return fmt::format("{} for '{}': status={}", context, path, status_name(reader.status));
}

Result<std::shared_ptr<Image const>> orient_rgba(std::shared_ptr<Image const> picture, AffineTransform const& t) {
    if (!picture || picture->empty() || t.is_identity()) return picture;
    int const w = picture->width(), h = picture->height();
    Bounds const b = transformed_bounds(t, w, h);
    double const left = std::floor(b.min_x), top = std::floor(b.min_y);
    double const up_w = std::max(std::round(std::ceil(b.max_x) - left), 1.0);
    double const up_h = std::max(std::round(std::ceil(b.max_y) - top), 1.0);
    if (up_w > static_cast<double>(kRotatedSizeLimit) || up_h > static_cast<double>(kRotatedSizeLimit)) return picture;
    int const W = static_cast<int>(up_w), H = static_cast<int>(up_h);
    Image out = TRY(Image::create(PixelFormat::Rgba, W, H));
    platform::media::fill_rgba(out.view(), 0, 0, 0, 0);
    std::uint8_t* dst = out.plane(0);
    int const dst_stride = out.stride(0);
    auto move_rows = [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t y = r0; y < r1; ++y) {
            std::uint8_t const* row = picture->plane(0) + y * picture->stride(0);
            double const yc = static_cast<double>(y) + 0.5;
            for (int x = 0; x < w; ++x) {
                double const xc = x + 0.5;
                double const X = std::round(t.a * xc + t.c * yc + t.tx - left - 0.5);
                double const Y = std::round(t.b * xc + t.d * yc + t.ty - top - 0.5);
                if (X < 0 || Y < 0 || X >= W || Y >= H) continue;
                std::memcpy(dst + static_cast<std::ptrdiff_t>(Y) * dst_stride + static_cast<std::ptrdiff_t>(X) * 4, row + x * 4, 4);
            }
        }
    };
    // Quarter turns and flips map pixels one to one, so source rows can move in parallel without
    // two workers writing one pixel; any other matrix moves serially.
    auto unit = [](double v) { return v == 0 || v == 1 || v == -1; };
    bool const one_to_one = unit(t.a) && unit(t.b) && unit(t.c) && unit(t.d) &&
                            std::abs(t.a) + std::abs(t.b) == 1 && std::abs(t.c) + std::abs(t.d) == 1 &&
                            std::abs(t.a) + std::abs(t.c) == 1;
    if (one_to_one) platform::runtime::row_pool().parallel_for(h, std::max(1, 65536 / std::max(w, 1)), move_rows);
    else move_rows(0, h);
    return std::shared_ptr<Image const>(std::make_shared<Image>(std::move(out)));
}

VideoDecoder::VideoDecoder(VideoSource source, AssetReader reader, std::uint32_t width, std::uint32_t height) {
    m_core.source = std::move(source);
    m_core.reader = std::move(reader);
    m_core.target_width = width;
    m_core.target_height = height;
}

Result<AvfSourceFrame> VideoDecoder::decode_frame_rgba(std::string const& path, std::uint64_t target_ms,
                                                       std::uint32_t width, std::uint32_t height) {
    // The same position answers from the cache only for the same size.
    if (m_cached && m_core.last_target_ms == target_ms && width == m_core.target_width && height == m_core.target_height)
        return *m_cached;
    auto rebuilt = seek(m_core, path, target_ms, width, height, ReaderPixelFormat::Bgra);
    if (!rebuilt) {
        m_cached.reset();
        m_cached_from.reset();
        return std::unexpected(rebuilt.error());
    }
    if (*rebuilt) {
        m_cached.reset();
        m_cached_from.reset();
    }
    auto picture = m_core.current->picture();
    if (!picture) return fail("failed while reading sample buffer for '{}': {}", path, picture.error());
    if (m_cached && m_cached_from == *picture) {
        // Still the same source frame: its upright copy is already made.
        m_core.last_target_ms = target_ms;
        return *m_cached;
    }
    if ((*picture)->width() < 2 || (*picture)->height() < 2) return fail("invalid decoded pixel buffer size");
    auto upright = TRY(orient_rgba(*picture, m_core.source.preferred_transform));
    AvfSourceFrame frame{.image = upright,
                         .width = static_cast<std::uint32_t>(upright->width()),
                         .height = static_cast<std::uint32_t>(upright->height())};
    m_cached = frame;
    m_cached_from = *picture;
    m_core.last_target_ms = target_ms;
    return frame;
}

VideoDecoderNv12::VideoDecoderNv12(VideoSource source, AssetReader reader, std::uint32_t width, std::uint32_t height) {
    m_core.source = std::move(source);
    m_core.reader = std::move(reader);
    m_core.target_width = width;
    m_core.target_height = height;
}

Result<RetainedCvPixelBuffer> VideoDecoderNv12::decode_frame_pixel_buffer_retained(std::string const& path,
                                                                                   std::uint64_t target_ms,
                                                                                   std::uint32_t width,
                                                                                   std::uint32_t height) {
    if (m_cached && m_core.last_target_ms == target_ms && width == m_core.target_width && height == m_core.target_height)
        return *m_cached;
    auto rebuilt = seek(m_core, path, target_ms, width, height, ReaderPixelFormat::Nv12);
    if (!rebuilt || *rebuilt) m_cached.reset();
    if (!rebuilt) return std::unexpected(rebuilt.error());
    auto picture = m_core.current->picture();
    if (!picture) return fail("failed while reading sample buffer for '{}': {}", path, picture.error());
    if ((*picture)->format() != PixelFormat::Nv12)
        return fail("unexpected pixel format {} for '{}'; expected NV12 (_420V)", static_cast<int>((*picture)->format()), path);
    RetainedCvPixelBuffer out{.pixel_buffer = *picture,
                              .width = static_cast<std::uint32_t>(std::max((*picture)->width(), 1)),
                              .height = static_cast<std::uint32_t>(std::max((*picture)->height(), 1)),
                              .bytes_per_row = static_cast<std::uint32_t>((*picture)->stride(0)),
                              .rotation_degrees = m_core.source.rotation_degrees};
    m_cached = out;
    m_core.last_target_ms = target_ms;
    return out;
}

Result<VideoSourceDisplayInfo> video_source_display_info(std::string const& path) {
    VideoSource src = TRY(VideoSource::open(path));
    auto const [w, h] = src.transformed_natural_size();
    return VideoSourceDisplayInfo{.width = static_cast<std::uint32_t>(std::max(std::round(w), 1.0)),
                                  .height = static_cast<std::uint32_t>(std::max(std::round(h), 1.0)),
                                  .rotation_degrees = src.rotation_degrees};
}

}  // namespace fendra::previewserve::av_decode
