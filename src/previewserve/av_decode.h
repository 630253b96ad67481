#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/image.h"
#include "platform/media/video_reader.h"

// Single frames of source videos for the preview: a file, a position and the wanted size give
// the frame shown at that position, as RGBA (for CPU compositing) or as an NV12 picture (shown
// by the overlay's display layer, which also turns it upright). The decoders keep one reader open
// per file and read it forward; they rebuild it only when the caller jumps away or changes size.
// Thread: decoders belong to the render thread; VideoSource::open and video_source_display_info
// may run on any thread.
namespace fendra::previewserve::av_decode {

using platform::Result;

// The track's display matrix: x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool is_identity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
};

// Tolerances and limits of frame decoding.
inline constexpr std::uint64_t kSeekToleranceMs = 5;
inline constexpr std::uint64_t kForwardReuseWindowMs = 1000;
inline constexpr int kSamplesPerRequest = 240;
inline constexpr double kDownscaleThreshold = 0.999;
inline constexpr std::int64_t kRotatedSizeLimit = 16384;
inline constexpr double kTransformTolerance = 0.01;

// An RGBA frame: 4 bytes per pixel (red, green, blue, alpha), rows top to bottom. The picture is
// immutable and shared (its rows may be padded to 64 bytes; `packed_rgba` gives the bytes
// without padding, width x height x 4 long).
struct AvfSourceFrame {
    std::shared_ptr<platform::media::Image const> image;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> packed_rgba() const;
};

// One decoded NV12 frame at the reader's size, not rotated; `rotation_degrees` tells the layer
// that shows it how to turn it upright. Holding the value keeps the picture alive.
struct RetainedCvPixelBuffer {
    std::shared_ptr<platform::media::Image const> pixel_buffer;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_row = 0;  // of the luma plane
    std::int32_t rotation_degrees = 0;
};

struct VideoSourceDisplayInfo {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::int32_t rotation_degrees = 0;
    bool operator==(VideoSourceDisplayInfo const&) const = default;
};

// The reader's state, named as the error texts name it.
enum class ReaderStatus { Unknown, Reading, Completed, Failed, Cancelled };

// An open forward reader of one track with one frame of look-ahead.
struct AssetReader {
    std::unique_ptr<platform::media::VideoReader> reader;
    ReaderStatus status = ReaderStatus::Unknown;
    std::optional<std::string> error;
    // The next frame, read but not yet consumed.
    std::optional<platform::media::VideoFrame> lookahead;
    void cancel();
};

// The pixel format a reader output delivers.
enum class ReaderPixelFormat { Bgra, Nv12 };

struct VideoSource {
    std::string path;
    int stream_index = 0;
    AffineTransform preferred_transform;
    double natural_width = 0;
    double natural_height = 0;
    std::int32_t rotation_degrees = 0;
    double nominal_frame_rate = 0;

    // Opens the file and chooses its video track. Errors: "failed to load video tracks for '{}':
    // {}", "no video tracks found for '{}'".
    static Result<VideoSource> open(std::string const& path);

    // The display size after the track's transform.
    std::pair<double, double> transformed_natural_size() const;

    // The decode scale for a requested size: never above 1.
    double decode_scale(std::uint32_t width, std::uint32_t height) const;

    // A reader at `start_ms` delivering frames shrunk to the requested size (unrotated).
    Result<AssetReader> build_reader_output(std::string const& path, std::uint64_t start_ms, std::uint32_t width,
                                            std::uint32_t height, ReaderPixelFormat format) const;
};

// "{context} for '{path}': status={status}[ error={error}]".
std::string reader_error_message(AssetReader const& reader, std::string const& path, std::string const& context);

// Counters a test or benchmark reads: how often readers were built.
struct DecoderStats {
    std::uint64_t reader_builds = 0;
    std::uint64_t samples_read = 0;
};

// The state both decoders share: the open reader and where it stands.
struct DecoderCore {
    VideoSource source;
    AssetReader reader;
    std::uint64_t reader_position_ms = 0;
    std::optional<std::uint64_t> last_target_ms;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    // The frame the reader stands on (the last consumed sample) and its picture.
    std::optional<platform::media::VideoFrame> current;
    DecoderStats stats;
};

class VideoDecoder {
public:
    VideoDecoder(VideoSource source, AssetReader reader, std::uint32_t width, std::uint32_t height);
    Result<AvfSourceFrame> decode_frame_rgba(std::string const& path, std::uint64_t target_ms, std::uint32_t width,
                                             std::uint32_t height);
    DecoderStats const& stats() const { return m_core.stats; }

private:
    DecoderCore m_core;
    std::optional<AvfSourceFrame> m_cached;
    std::shared_ptr<platform::media::Image const> m_cached_from;  // the decoded picture m_cached was made of
};

class VideoDecoderNv12 {
public:
    VideoDecoderNv12(VideoSource source, AssetReader reader, std::uint32_t width, std::uint32_t height);
    Result<RetainedCvPixelBuffer> decode_frame_pixel_buffer_retained(std::string const& path, std::uint64_t target_ms,
                                                                     std::uint32_t width, std::uint32_t height);
    DecoderStats const& stats() const { return m_core.stats; }

private:
    DecoderCore m_core;
    std::optional<RetainedCvPixelBuffer> m_cached;
};

// The display size and rotation of a file's video track.
Result<VideoSourceDisplayInfo> video_source_display_info(std::string const& path);

// Turns a decoded RGBA picture upright by the transform (answers it unchanged when the upright
// frame would exceed the rotated size limit or the transform is the identity).
Result<std::shared_ptr<platform::media::Image const>> orient_rgba(
    std::shared_ptr<platform::media::Image const> picture, AffineTransform const& t);

}  // namespace fendra::previewserve::av_decode
