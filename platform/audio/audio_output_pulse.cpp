#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/audio/audio_output.h"

namespace platform::audio {

namespace {

// The server-side buffer asked for (two 1024-frame buffers): it keeps the played position close
// to the rendered one.
constexpr std::uint32_t kServerBufferFrames = 2048;

struct SimpleFree {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};

// Writes queued buffers to a PulseAudio stream from a thread of its own; pa_simple_write blocks
// while the server's buffer is full, which paces the queue at the device's rate. A buffer
// completes once the server has taken it.
class PulseAudioOutput final : public AudioOutput {
public:
    PulseAudioOutput(std::unique_ptr<pa_simple, SimpleFree> stream, PulseOutputConfig config)
        : m_stream(std::move(stream)), m_config(std::move(config)), m_thread([this] { run(); }) {}
    ~PulseAudioOutput() override {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    std::uint32_t sample_rate_hz() const override { return m_config.sample_rate_hz; }
    std::uint16_t channels() const override { return m_config.channels; }
    void schedule(std::vector<float> interleaved, std::function<void()> done) override {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back({std::move(interleaved), std::move(done)});
        }
        m_cv.notify_all();
    }
    void play() override {
        {
            std::lock_guard lock(m_mutex);
            m_playing = true;
        }
        m_cv.notify_all();
    }
    void pause() override {
        std::lock_guard lock(m_mutex);
        m_playing = false;
    }
    void stop() override {
        std::lock_guard lock(m_mutex);
        m_playing = false;
        m_queue.clear();
        m_flush = true;
    }
    bool is_playing() const override {
        std::lock_guard lock(m_mutex);
        return m_playing;
    }
    bool is_running() const override { return !m_failed.load(); }
    std::uint64_t latency_frames() const override { return m_latency_frames.load(); }

private:
    struct Buffer {
        std::vector<float> samples;
        std::function<void()> done;
    };
    void run() {
        std::uint64_t written_since_flush = 0;
        for (;;) {
            Buffer buffer;
            bool flush = false;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_quit || m_flush || (m_playing && !m_queue.empty()); });
                if (m_quit) return;
                flush = std::exchange(m_flush, false);
                if (!flush) {
                    buffer = std::move(m_queue.front());
                    m_queue.pop_front();
                }
            }
            int error = 0;
            if (flush) {
                if (pa_simple_flush(m_stream.get(), &error) < 0) m_failed = true;
                m_latency_frames = 0;
                written_since_flush = 0;
                continue;
            }
            if (pa_simple_write(m_stream.get(), buffer.samples.data(), buffer.samples.size() * sizeof(float),
                                &error) < 0) {
                m_failed = true;
                continue;
            }
            // What the server holds behind the buffer just taken; asked on this thread, the only
            // one that uses the stream. Until the server has sent its first timing report (about
            // two seconds into a stream) there is no answer: the server then holds what was
            // written, up to the buffer length it was asked to keep.
            written_since_flush += buffer.samples.size() / std::max<std::uint16_t>(m_config.channels, 1);
            pa_usec_t latency = pa_simple_get_latency(m_stream.get(), &error);
            if (latency != static_cast<pa_usec_t>(-1) && latency > 0)
                m_latency_frames = static_cast<std::uint64_t>(latency) * m_config.sample_rate_hz / 1000000;
            else
                m_latency_frames = std::min<std::uint64_t>(written_since_flush, kServerBufferFrames);
            if (buffer.done) buffer.done();
        }
    }

    std::unique_ptr<pa_simple, SimpleFree> m_stream;  // used by the writer thread only
    PulseOutputConfig const m_config;
    mutable std::mutex m_mutex;  // guards the queue and the flags below
    std::condition_variable m_cv;
    std::deque<Buffer> m_queue;
    bool m_playing = false;
    bool m_flush = false;
    bool m_quit = false;
    std::atomic<bool> m_failed{false};
    std::atomic<std::uint64_t> m_latency_frames{0};
    std::thread m_thread;  // last: starts once everything above exists
};

}  // namespace

Result<std::unique_ptr<AudioOutput>> open_pulse_audio_output(PulseOutputConfig const& config) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = config.sample_rate_hz;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    // A short server-side buffer (two 1024-frame buffers) keeps the played position close to
    // the rendered one.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = kServerBufferFrames * config.channels * sizeof(float);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* raw = pa_simple_new(nullptr, config.application_name.c_str(), PA_STREAM_PLAYBACK,
                                   config.sink ? config.sink->c_str() : nullptr, "preview", &spec, nullptr, &attr,
                                   &error);
    if (!raw) return fail("Failed to start PulseAudio output: {}", pa_strerror(error));
    try {
        return std::unique_ptr<AudioOutput>(
            new PulseAudioOutput(std::unique_ptr<pa_simple, SimpleFree>(raw), config));
    } catch (std::system_error const& e) {
        return fail("failed to spawn thread");
    }
}

AudioOutputFactory pulse_audio_output_factory(PulseOutputConfig config) {
    return [config]() { return open_pulse_audio_output(config); };
}

}  // namespace platform::audio
