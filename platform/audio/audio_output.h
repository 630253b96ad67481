#pragma once

#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

// Audio output: a player that plays queued buffers of interleaved 32-bit float frames in order.
// Backends: PulseAudio (audio_output_pulse.cpp) and a virtual device whose time is advanced by
// its owner (tests), both behind AudioOutput.
namespace platform::audio {

// Thread: every member is called from the owning thread. A buffer's `done` runs on a backend
// thread (the virtual device: the thread that advances it) once the buffer has been played;
// buffers dropped by stop() never complete.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual std::uint32_t sample_rate_hz() const = 0;
    virtual std::uint16_t channels() const = 0;
    // Queues one buffer (frames x channels values).
    virtual void schedule(std::vector<float> interleaved, std::function<void()> done) = 0;
    // Starts or resumes playing the queue.
    virtual void play() = 0;
    // Stops playing; the queue is kept.
    virtual void pause() = 0;
    // Stops playing and drops the queue.
    virtual void stop() = 0;
    virtual bool is_playing() const = 0;
    // False once the device or the connection to the sound server is gone.
    virtual bool is_running() const = 0;
    // Frames handed over (their buffers completed) that have not been heard yet: the sound
    // server's buffer and the device's own delay, as last reported. 0 when nothing is pending or
    // the backend cannot tell.
    virtual std::uint64_t latency_frames() const { return 0; }
};

// Opens a fresh output each call: 48 kHz stereo float for the preview engine.
using AudioOutputFactory = std::function<Result<std::unique_ptr<AudioOutput>>()>;

struct PulseOutputConfig {
    std::uint32_t sample_rate_hz = 48000;
    std::uint16_t channels = 2;
    std::string application_name = "Fendra";
    std::optional<std::string> sink;  // the server's default sink when absent
};
// An output on the PulseAudio server of the environment (PULSE_SERVER / XDG_RUNTIME_DIR).
// Fails with the server's message when no server can be reached.
Result<std::unique_ptr<AudioOutput>> open_pulse_audio_output(PulseOutputConfig const& config);
AudioOutputFactory pulse_audio_output_factory(PulseOutputConfig config = {});

// A device without hardware: buffers are played only when its owner advances it, so a test
// decides exactly how much audio has been consumed. One output at a time is attached to it
// (opening a new one detaches the old one).
// Thread: any thread; one mutex. advance() runs completions on the calling thread, outside
// the lock.
class VirtualAudioDevice : public std::enable_shared_from_this<VirtualAudioDevice> {
public:
    static std::shared_ptr<VirtualAudioDevice> create(std::uint32_t sample_rate_hz = 48000, std::uint16_t channels = 2);

    // Plays up to `buffers` queued buffers if the output is playing; returns how many.
    std::size_t advance(std::size_t buffers);
    // Everything played so far (interleaved), and forgetting it.
    std::vector<float> take_played();
    std::size_t queued() const;
    bool playing() const;
    std::size_t outputs_opened() const;
    // Simulates a lost device: the attached output reports not running.
    void set_lost(bool lost);
    // The latency the attached output reports (a sound server's buffer behind the queue).
    void set_latency_frames(std::uint64_t frames);
    // Makes the next `times` opens fail with `error` (nothing: opens succeed).
    void set_open_error(std::optional<std::string> error, std::size_t times = SIZE_MAX);
    AudioOutputFactory factory();

private:
    friend class VirtualAudioOutput;
    VirtualAudioDevice(std::uint32_t rate, std::uint16_t channels) : m_rate(rate), m_channels(channels) {}
    struct Buffer {
        std::vector<float> samples;
        std::function<void()> done;
    };
    std::uint32_t const m_rate;
    std::uint16_t const m_channels;
    mutable std::mutex m_mutex;  // guards everything below
    std::uint64_t m_attached = 0;  // id of the attached output
    std::deque<Buffer> m_queue;
    bool m_playing = false;
    bool m_lost = false;
    std::uint64_t m_latency_frames = 0;
    std::optional<std::string> m_open_error;
    std::size_t m_open_failures_left = 0;
    std::vector<float> m_played;
    std::size_t m_opened = 0;
};

}  // namespace platform::audio
