#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/image.h"

namespace platform::media {

enum class MovieContainer { Mov, Mp4, M4a };

// Fragmented: an empty moov then a fragment per video keyframe (at most 1 s each, audio-only
// files a fragment per second), written in place so a killed process keeps all but the last
// fragment. Faststart: one moov before the media, written to a temporary beside the target and
// renamed over it by finish().
enum class MovieLayout { Fragmented, Faststart };

struct MovieVideoConfig {
    int width = 0;   // even, 2..16384
    int height = 0;  // even, 2..16384
    int fps = 30;    // frames per second; pts count frame periods of 1/fps
    int crf = 23;
    std::string preset = "veryfast";
    int keyframe_interval_frames = 30;  // at most fps for recordings
    // An exact frame period (seconds = num / den, for example 1001 / 30000) that replaces 1/fps
    // when both are above 0; pts then count these periods.
    int frame_duration_num = 0;
    int frame_duration_den = 0;
    std::string profile;  // x264 profile ("high"); empty leaves x264's choice
};

struct MovieAudioTrackConfig {
    std::uint32_t sample_rate_hz = 48000;
    std::uint16_t channels = 2;
    std::uint32_t bitrate_bps = 160000;
};

struct MovieWriterConfig {
    std::filesystem::path path;
    MovieContainer container = MovieContainer::Mov;
    MovieLayout layout = MovieLayout::Fragmented;
    std::optional<MovieVideoConfig> video;        // H.264 (libx264), yuv420p from NV12
    std::vector<MovieAudioTrackConfig> audio;     // AAC-LC tracks, in this order after the video
};

// Writes H.264 video and AAC audio tracks into a .mov, .mp4 or .m4a file. Every packet write, the
// header and the trailer are checked, and so is the byte stream's error flag after each write, so
// a full disk or a write error is reported by the next call and the writer refuses more input.
//
// Thread: one thread at a time (the owner); no callbacks.
class MovieWriter {
public:
    // Opens the file and writes its header. Errors name the step: "failed to create movie writer
    // for {path}: {why}".
    static Result<std::unique_ptr<MovieWriter>> create(MovieWriterConfig const& config);

    virtual ~MovieWriter() = default;

    // Encodes one NV12 frame of the configured size at `pts` frame periods; pts must grow.
    virtual Result<void> write_video(ImageView const& frame, std::int64_t pts) = 0;

    // Appends interleaved float samples to audio track `track`. The track's samples are
    // contiguous; the first call's `first_sample_pts` (in samples of the track's rate on the
    // movie's timeline, 0 = the first video frame) places the track, a negative one dropping
    // that many leading samples. Later calls ignore it.
    virtual Result<void> write_audio(int track, std::span<float const> interleaved,
                                     std::int64_t first_sample_pts) = 0;

    // Drains the encoders, writes the trailer, closes and fsyncs the file (and renames the
    // faststart temporary). Call once; later writes fail.
    virtual Result<void> finish() = 0;

    // Frames handed to the video encoder so far.
    virtual std::int64_t video_frames() const = 0;
    // The first error met, once the writer has failed.
    virtual std::optional<std::string> error() const = 0;
};

}  // namespace platform::media
