#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/result.h"

// Audio decoding over libav*: one audio stream of any file libavformat opens (a given stream
// index, or by default the stream libavformat ranks best, which is the first audio stream of the
// files the app records), converted to interleaved 32-bit float at a requested rate and channel
// count.
namespace platform::media {

struct DecodedAudio {
    std::vector<float> samples;  // interleaved by frame
    std::uint64_t frames = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate_hz = 0;
};

// A source range in ms of the file's presentation timeline (where time 0 is the first audible
// sample, after any encoder priming); end nullopt reads to the end of the stream.
struct AudioRange {
    double start_ms = 0.0;
    std::optional<double> end_ms;
};

// The most output channels decode_audio produces (libswresample's own limit).
inline constexpr std::uint16_t kMaxDecodeChannels = 64;

// Which audio stream of a file to decode: its index among all the file's streams (as ffprobe
// numbers them), or none for the default stream.
using AudioStreamIndex = std::optional<int>;

// Decodes `range` of one audio stream of the file (`stream`, else the default one). Time 0 is the start of the container's
// timeline (MediaInput::timeline_origin_us), so every stream of a file shares it. Sample-accurate: output frame 0 is the
// sample at start_ms (seek pre-roll and codec priming are decoded and dropped), and the range
// holds floor((end - start) * rate / 1000) frames when the stream reaches end_ms. Channels: a
// mono source feeds every output channel, two or more into mono give (ch0 + ch1) / 2, otherwise
// output channel c is source channel c (silence where the source has none).
// Errors: "failed to load audio tracks for '{path}': {why}", "no audio tracks found for '{path}'",
// "stream {n} of '{path}' is not an audio stream" (also for an index the file does not have),
// decoder failures as "failed to read audio sample: {why}" (also for more than kMaxDecodeChannels
// channels and for a clip too large for memory).
// Thread: any thread; no shared state.
Result<DecodedAudio> decode_audio(std::filesystem::path const& path, AudioRange range, std::uint32_t sample_rate_hz,
                                  std::uint16_t channels, AudioStreamIndex stream = std::nullopt);

// The same decoding read piece by piece: `read` hands out the range's frames in order, so memory
// stays about one request long whatever the range's length. The frames are exactly those
// decode_audio returns for the same arguments. Errors: decode_audio's; opening reads the file's
// header and seeks, reading decodes.
// Thread: one owner thread.
class AudioStreamDecoder {
public:
    static Result<AudioStreamDecoder> open(std::filesystem::path const& path, AudioRange range,
                                           std::uint32_t sample_rate_hz, std::uint16_t channels,
                                           AudioStreamIndex stream = std::nullopt);
    AudioStreamDecoder(AudioStreamDecoder&&) noexcept;
    AudioStreamDecoder& operator=(AudioStreamDecoder&&) noexcept;
    ~AudioStreamDecoder();

    // Appends up to `frames` frames (interleaved) to `out` and answers how many; 0 only at the end.
    Result<std::uint64_t> read(std::uint64_t frames, std::vector<float>& out);
    std::uint16_t channels() const;
    std::uint32_t sample_rate_hz() const;
    // What the range will hold at most, when its end is known.
    std::optional<std::uint64_t> expected_frames() const;

private:
    AudioStreamDecoder();
    struct State;
    std::unique_ptr<State> m_state;
};

// Encodes interleaved float audio (`channels` per frame at `sample_rate_hz`) as AAC-LC in an M4A
// file at `bitrate_bps`. The file is written to a temporary beside `path` and renamed over it only
// when every frame was encoded and muxed and the trailer and the close succeeded; any failure
// removes the temporary and names the step. `cancelled` (may be null) is read before every frame;
// a cancel fails with "cancelled".
// Thread: any thread; no shared state.
Result<void> encode_m4a(std::filesystem::path const& path, std::span<float const> interleaved,
                        std::uint16_t channels, std::uint32_t sample_rate_hz, std::uint32_t bitrate_bps,
                        std::atomic<bool> const* cancelled);

}  // namespace platform::media
