#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/capture/audio_capture.h"

namespace platform::capture {

// The delivery thread of an audio capture: producers (the sound server's thread) post blocks
// and state changes; one thread hands them to the callbacks in order, holding no lock.
// Thread: post_* from any thread; start/stop from the owner.
class AudioDelivery {
public:
    void start(AudioCaptureCallbacks callbacks) {
        m_callbacks = std::move(callbacks);
        m_thread = std::thread([this] { run(); });
    }

    void post_block(std::vector<float> samples, int channels, std::uint32_t rate, std::int64_t first_ns) {
        post(Item{Block{std::move(samples), channels, rate, first_ns}});
    }
    void post_state(AudioCaptureState state, std::string detail = {}) { post(Item{State{state, std::move(detail)}}); }

    // Delivers what is queued, then ends the thread.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    struct Block {
        std::vector<float> samples;
        int channels;
        std::uint32_t rate;
        std::int64_t first_ns;
    };
    struct State {
        AudioCaptureState state;
        std::string detail;
    };
    using Item = std::variant<Block, State>;

    void post(Item item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) return;
            m_queue.push_back(std::move(item));
        }
        m_wake.notify_one();
    }

    void run() {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                item = std::move(m_queue.front());
                m_queue.pop_front();
            }
            if (auto* b = std::get_if<Block>(&item)) {
                if (m_callbacks.on_block)
                    m_callbacks.on_block(AudioBlock{b->samples, b->channels, b->rate, b->first_ns});
            } else if (auto* s = std::get_if<State>(&item)) {
                if (m_callbacks.on_state) m_callbacks.on_state(s->state, s->detail);
            }
        }
    }

    AudioCaptureCallbacks m_callbacks;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace platform::capture
