#include <time.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/capture/audio_capture.h"
#include "platform/capture/audio_delivery.h"
#include "platform/capture/screen_clock.h"

namespace platform::capture {

namespace {

class SyntheticAudioCapture final : public AudioCapture {
public:
    explicit SyntheticAudioCapture(SyntheticAudioConfig const& c) : m_config(c) {}
    ~SyntheticAudioCapture() override { stop(); }

    Result<void> start(AudioCaptureCallbacks callbacks) override {
        m_delivery.start(std::move(callbacks));
        m_delivery.post_state(AudioCaptureState::Running);
        std::int64_t const start = monotonic_ns();
        m_thread = std::thread([this, start] {
            std::int64_t sent = 0;
            int const ch = m_config.channels;
            while (!m_stop) {
                std::int64_t const first_ns = start + sent * 1000000000 / m_config.sample_rate_hz;
                std::int64_t const due = first_ns + std::int64_t(m_config.block_frames) * 1000000000 / m_config.sample_rate_hz;
                timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                std::vector<float> block(static_cast<std::size_t>(m_config.block_frames) * ch);
                for (int i = 0; i < m_config.block_frames; ++i) {
                    float v = m_config.level *
                              static_cast<float>(std::sin(2 * M_PI * m_config.frequency_hz * static_cast<double>(sent + i) /
                                                          m_config.sample_rate_hz));
                    for (int c = 0; c < ch; ++c) block[static_cast<std::size_t>(i) * ch + c] = v;
                }
                m_delivery.post_block(std::move(block), ch, m_config.sample_rate_hz, first_ns);
                sent += m_config.block_frames;
            }
        });
        return {};
    }

    void stop() override {
        if (m_stopped.exchange(true)) return;
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        m_delivery.post_state(AudioCaptureState::Stopped);
        m_delivery.stop();
    }

private:
    SyntheticAudioConfig m_config;
    AudioDelivery m_delivery;
    std::atomic<bool> m_stop{false}, m_stopped{false};
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<AudioCapture> make_synthetic_audio_capture(SyntheticAudioConfig const& config) {
    return std::make_unique<SyntheticAudioCapture>(config);
}

}  // namespace platform::capture
