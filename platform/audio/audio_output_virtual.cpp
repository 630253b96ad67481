#include "platform/audio/audio_output.h"

namespace platform::audio {

class VirtualAudioOutput final : public AudioOutput {
public:
    VirtualAudioOutput(std::shared_ptr<VirtualAudioDevice> device, std::uint64_t id)
        : m_device(std::move(device)), m_id(id) {}
    ~VirtualAudioOutput() override {
        std::lock_guard lock(m_device->m_mutex);
        if (m_device->m_attached != m_id) return;
        m_device->m_attached = 0;
        m_device->m_queue.clear();
        m_device->m_playing = false;
    }
    std::uint32_t sample_rate_hz() const override { return m_device->m_rate; }
    std::uint16_t channels() const override { return m_device->m_channels; }
    void schedule(std::vector<float> interleaved, std::function<void()> done) override {
        std::lock_guard lock(m_device->m_mutex);
        if (m_device->m_attached != m_id) return;
        m_device->m_queue.push_back({std::move(interleaved), std::move(done)});
    }
    void play() override { set_playing(true); }
    void pause() override { set_playing(false); }
    void stop() override {
        std::lock_guard lock(m_device->m_mutex);
        if (m_device->m_attached != m_id) return;
        m_device->m_playing = false;
        m_device->m_queue.clear();
    }
    bool is_playing() const override {
        std::lock_guard lock(m_device->m_mutex);
        return m_device->m_attached == m_id && m_device->m_playing;
    }
    bool is_running() const override {
        std::lock_guard lock(m_device->m_mutex);
        return m_device->m_attached == m_id && !m_device->m_lost;
    }
    std::uint64_t latency_frames() const override {
        std::lock_guard lock(m_device->m_mutex);
        return m_device->m_attached == m_id ? m_device->m_latency_frames : 0;
    }

private:
    void set_playing(bool playing) {
        std::lock_guard lock(m_device->m_mutex);
        if (m_device->m_attached == m_id) m_device->m_playing = playing;
    }
    std::shared_ptr<VirtualAudioDevice> m_device;
    std::uint64_t const m_id;
};

std::shared_ptr<VirtualAudioDevice> VirtualAudioDevice::create(std::uint32_t sample_rate_hz, std::uint16_t channels) {
    return std::shared_ptr<VirtualAudioDevice>(new VirtualAudioDevice(sample_rate_hz, channels));
}

std::size_t VirtualAudioDevice::advance(std::size_t buffers) {
    std::vector<std::function<void()>> done;
    {
        std::lock_guard lock(m_mutex);
        while (m_playing && done.size() < buffers && !m_queue.empty()) {
            auto& b = m_queue.front();
            m_played.insert(m_played.end(), b.samples.begin(), b.samples.end());
            done.push_back(std::move(b.done));
            m_queue.pop_front();
        }
    }
    for (auto& fn : done)
        if (fn) fn();
    return done.size();
}

std::vector<float> VirtualAudioDevice::take_played() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_played, {});
}

std::size_t VirtualAudioDevice::queued() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

bool VirtualAudioDevice::playing() const {
    std::lock_guard lock(m_mutex);
    return m_playing;
}

std::size_t VirtualAudioDevice::outputs_opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

void VirtualAudioDevice::set_lost(bool lost) {
    std::lock_guard lock(m_mutex);
    m_lost = lost;
}

void VirtualAudioDevice::set_latency_frames(std::uint64_t frames) {
    std::lock_guard lock(m_mutex);
    m_latency_frames = frames;
}

void VirtualAudioDevice::set_open_error(std::optional<std::string> error, std::size_t times) {
    std::lock_guard lock(m_mutex);
    m_open_error = std::move(error);
    m_open_failures_left = times;
}

AudioOutputFactory VirtualAudioDevice::factory() {
    std::weak_ptr<VirtualAudioDevice> weak = weak_from_this();
    return [weak]() -> Result<std::unique_ptr<AudioOutput>> {
        auto device = weak.lock();
        if (!device) return fail("virtual audio device is gone");
        std::uint64_t id;
        {
            std::lock_guard lock(device->m_mutex);
            if (device->m_open_error && device->m_open_failures_left > 0) {
                --device->m_open_failures_left;
                return fail("{}", *device->m_open_error);
            }
            id = ++device->m_opened;
            device->m_attached = id;
            device->m_queue.clear();
            device->m_playing = false;
            device->m_lost = false;
        }
        return std::unique_ptr<AudioOutput>(new VirtualAudioOutput(device, id));
    };
}

}  // namespace platform::audio
