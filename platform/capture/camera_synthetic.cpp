#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/capture/camera.h"
#include "platform/capture/screen_clock.h"

namespace platform::capture {

namespace {

constexpr int kBlock = 16;

void paint(media::Image& img, std::int64_t n) {
    int const w = img.width(), h = img.height();
    std::uint8_t* y = img.plane(0);
    int const ys = img.stride(0);
    for (int row = 0; row < h; ++row) std::memset(y + row * ys, 60 + (row * 100) / h, w);
    // The moving block.
    int const side = std::max(8, h / 6);
    int const bx = static_cast<int>((n * 8) % std::max(1, w - side)), by = h / 2 - side / 2;
    for (int row = by; row < by + side; ++row) std::memset(y + row * ys + bx, 200, side);
    // The frame's code.
    auto const code = static_cast<std::uint32_t>(n);
    for (int bit = 0; bit < 32 && (bit + 1) * kBlock <= w; ++bit) {
        std::uint8_t const v = (code >> bit) & 1 ? 235 : 16;
        for (int row = 0; row < kBlock && row < h; ++row) std::memset(y + row * ys + bit * kBlock, v, kBlock);
    }
    std::uint8_t* c = img.plane(1);
    int const cs = img.stride(1);
    for (int row = 0; row < h / 2; ++row) {
        std::uint8_t* line = c + row * cs;
        for (int x = 0; x < w / 2; ++x) {
            line[2 * x] = static_cast<std::uint8_t>(90 + (x * 60) / std::max(1, w / 2));
            line[2 * x + 1] = 160;
        }
    }
}

// Thread: start() and stop() on the owner; the frame thread owns the pictures it makes.
class SyntheticCamera final : public CameraSource {
public:
    explicit SyntheticCamera(SyntheticCameraConfig config) : m_config(config) {}
    ~SyntheticCamera() override { stop(); }

    Result<void> start(CameraCallbacks callbacks) override {
        if (m_thread.joinable()) return fail("the camera is already running");
        m_stop = false;
        m_thread = std::thread([this, callbacks = std::move(callbacks)] { run(callbacks); });
        return {};
    }

    void stop() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

    int width() const override { return m_config.width; }
    int height() const override { return m_config.height; }
    int fps() const override { return m_config.fps; }
    std::int64_t dropped() const override { return 0; }

private:
    void run(CameraCallbacks const& callbacks) {
        if (callbacks.on_state) callbacks.on_state(CameraState::Running, "");
        std::int64_t const start = monotonic_ns();
        std::int64_t const period = 1'000'000'000LL / m_config.fps;
        for (std::int64_t n = 0; !m_stop; ++n) {
            std::int64_t const due = start + n * period;
            while (!m_stop && monotonic_ns() < due)
                std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(due - monotonic_ns(), 5'000'000)));
            if (m_stop) break;
            auto img = media::Image::create(media::PixelFormat::Nv12, m_config.width, m_config.height);
            if (!img) {
                if (callbacks.on_state) callbacks.on_state(CameraState::Failed, img.error());
                return;
            }
            paint(*img, n);
            if (callbacks.on_frame)
                callbacks.on_frame({std::make_shared<media::Image const>(std::move(*img)), n, due});
        }
        if (callbacks.on_state) callbacks.on_state(CameraState::Stopped, "");
    }

    SyntheticCameraConfig m_config;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<CameraSource> make_synthetic_camera(SyntheticCameraConfig const& config) {
    return std::make_unique<SyntheticCamera>(config);
}

}  // namespace platform::capture
