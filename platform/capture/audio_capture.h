#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace platform::capture {

// A capture source of the sound server. Sink monitors are system audio, not microphones.
struct AudioSourceInfo {
    std::string id;    // the source's name
    std::string name;  // its description
    bool is_default = false;
    bool is_monitor = false;
};

// The server's sources in its order. Errors: "cannot connect to the sound server: {why}".
Result<std::vector<AudioSourceInfo>> list_audio_sources();

// The monitor source of the server's default sink (system audio).
Result<std::string> default_sink_monitor();

enum class AudioCaptureState { Running, Stopped, Failed, Suspended, Resumed };

// Interleaved float samples; the first sample's CLOCK_MONOTONIC time is the read time minus the
// stream's latency.
struct AudioBlock {
    std::span<float const> samples;
    int channels = 1;
    std::uint32_t sample_rate_hz = 48000;
    std::int64_t first_sample_monotonic_ns = 0;
};

struct AudioCaptureCallbacks {
    std::function<void(AudioBlock const&)> on_block;
    // Failed carries the server's text.
    std::function<void(AudioCaptureState, std::string const& detail)> on_state;
};

// A running capture stream. Callbacks run on the capture's own delivery thread, one at a time,
// never inside start() and never under a lock of the sound server's client library.
//
// Thread: start() and stop() on the owner thread. stop() joins the delivery thread, so it must
// not be called while holding a lock that a callback takes. After stop() no callback runs.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    virtual Result<void> start(AudioCaptureCallbacks callbacks) = 0;
    virtual void stop() = 0;
};

struct PulseCaptureConfig {
    std::optional<std::string> source;  // a source name; none = the server's default source
    bool system_audio = false;          // the default sink's monitor instead
    std::uint32_t sample_rate_hz = 48000;
    int channels = 1;
    std::string stream_name = "capture";
};

// Errors: "cannot connect to the sound server: {why}", "audio source not found: {name}",
// "cannot record from {name}: {why}".
Result<std::unique_ptr<AudioCapture>> open_pulse_audio_capture(PulseCaptureConfig const& config);

struct SyntheticAudioConfig {
    double frequency_hz = 880.0;
    float level = 0.3f;
    std::uint32_t sample_rate_hz = 48000;
    int channels = 1;
    int block_frames = 480;
};

// A sine source paced by the monotonic clock, for tests of everything after the capture.
std::unique_ptr<AudioCapture> make_synthetic_audio_capture(SyntheticAudioConfig const& config);

}  // namespace platform::capture
