#include <cstring>
#include <thread>

#include "platform/capture/screen_clock.h"
#include "platform/capture/screen_source.h"

namespace platform::capture {

std::int64_t read_frame_code(media::ImageView const& bgrx) {
    std::int64_t v = 0;
    for (int bit = 0; bit < 32 && bit < bgrx.width; ++bit)
        if (bgrx.data[0][bit * 4] >= 128) v |= std::int64_t(1) << bit;
    return v;
}

void write_frame_code(media::ImageView const& bgrx, std::int64_t index) {
    for (int bit = 0; bit < 32 && bit < bgrx.width; ++bit) {
        std::uint8_t* p = bgrx.data[0] + bit * 4;
        std::uint8_t const v = (index >> bit) & 1 ? 255 : 0;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    }
}

namespace {

class SyntheticScreenSource final : public ScreenSource {
public:
    explicit SyntheticScreenSource(SyntheticScreenConfig const& c)
        : m_config(c), m_ring(*FrameRing::create(c.ring_slots, even_down(c.width), even_down(c.height))),
          m_clock(*m_ring, c.fps) {}
    ~SyntheticScreenSource() override { stop(); }

    Result<std::int64_t> start() override {
        m_clock.set_start(monotonic_ns());
        m_thread = std::thread([this] {
            m_clock.run([this](int slot, std::int64_t tick) {
                media::Image& img = m_ring->image(slot);
                for (int y = 0; y < img.height(); ++y) std::memset(img.plane(0) + y * img.stride(0), 96, img.width() * 4);
                write_frame_code(img.view(), tick);
                if (m_config.work_ns > 0) {
                    std::int64_t until = monotonic_ns() + m_config.work_ns;
                    while (monotonic_ns() < until) {
                    }
                }
                return true;
            });
        });
        return m_clock.start_ns();
    }

    void stop() override {
        m_clock.request_stop();
        if (m_thread.joinable()) m_thread.join();
        m_ring->close(kScreenStopped);
    }

    FrameRing& ring() override { return *m_ring; }
    int fps() const override { return m_config.fps; }

private:
    SyntheticScreenConfig m_config;
    std::unique_ptr<FrameRing> m_ring;
    ScreenClock m_clock;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<ScreenSource> make_synthetic_screen_source(SyntheticScreenConfig const& config) {
    return std::make_unique<SyntheticScreenSource>(config);
}

}  // namespace platform::capture
