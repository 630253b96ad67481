#include "src/previewserve/audio/audio_engine.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

#include "src/previewserve/audio/graph_audio.h"

namespace fendra::previewserve::audio {

namespace testing_hooks {
std::atomic<int> throw_in_builds{0};
std::atomic<int> fail_build_spawns{0};
// Consumes one pending fault of the counter; false when none is pending.
bool take(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0)
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    return false;
}
}  // namespace testing_hooks

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBufferCount = 4;
constexpr std::size_t kBufferFrames = 1024;

using platform::unix_ms;

struct PlayFrom {
    std::uint64_t ms;
};
struct Pause {};
struct Seek {
    std::uint64_t ms;
};
struct LoadWav {
    std::string path;
};
struct SetGraph {
    graph::PreviewServeGraphV1 graph;
    std::uint64_t focus_ms;
};
struct EnsureHealthy {
    std::shared_ptr<std::promise<platform::Result<void>>> reply;
};
struct BufferDone {
    std::size_t index;
    std::uint64_t generation;
};
using AudioCommand = std::variant<PlayFrom, Pause, Seek, LoadWav, SetGraph, EnsureHealthy, BufferDone>;

struct GraphBuilt {
    std::uint64_t generation;
    std::optional<AudioWindow> window;
    std::uint64_t started_ms;
    std::shared_ptr<AudioGraph const> built;
    std::shared_ptr<graph::PreviewServeGraphV1 const> source;
};
struct GraphBuildFailed {
    std::uint64_t generation;
    std::optional<AudioWindow> window;
    std::uint64_t started_ms;
    std::string error;
    // The build did not run to its end (an exception, a thread that did not start): asking again
    // may succeed, so the build is no longer counted as on its way.
    bool retry = false;
};
using AudioThreadSignal = std::variant<GraphBuilt, GraphBuildFailed>;

// What a build was asked for: the whole timeline, or a window.
struct BuildChoice {
    std::optional<AudioWindow> window;  // none: whole timeline
};

}  // namespace

// The two unbounded channels into the engine thread. Buffer completions and build threads hold
// it weakly, so they never keep the engine alive.
struct EngineCore {
    std::mutex mutex;  // guards both queues
    std::condition_variable cv;
    std::deque<AudioCommand> commands;
    std::deque<AudioThreadSignal> signals;
    bool closed = false;  // the engine thread has ended

    bool send(AudioCommand c) {
        {
            std::lock_guard lock(mutex);
            if (closed) return false;
            commands.push_back(std::move(c));
        }
        cv.notify_all();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        commands.clear();
        signals.clear();
    }
    void signal(AudioThreadSignal s) {
        {
            std::lock_guard lock(mutex);
            signals.push_back(std::move(s));
        }
        cv.notify_all();
    }
};

struct HandleToken {};

std::uint64_t clock_frames(AudioPlaybackState const& state) {
    std::uint64_t cursor = state.cursor_frames.load();
    if (!state.playing.load()) return cursor;
    std::uint64_t origin = std::min(state.clock_origin_frames.load(), cursor);
    return cursor - std::min(state.output_latency_frames.load(), cursor - origin);
}

std::uint64_t frames_to_ms(std::uint64_t frames, std::uint32_t rate) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * 1000 / std::max<std::uint32_t>(rate, 1));
}

namespace {

// Everything the engine thread owns.
// Thread: the engine thread alone, except the slots (read-write locks, never held together)
// and the playback state (atomics).
class EngineThread {
public:
    EngineThread(std::shared_ptr<EngineCore> core, std::weak_ptr<HandleToken> token,
                 std::shared_ptr<AudioPlaybackState> state, platform::audio::AudioOutputFactory factory,
                 std::shared_ptr<std::promise<platform::Result<std::pair<std::uint32_t, std::uint16_t>>>> start_reply)
        : m_core(std::move(core)),
          m_token(std::move(token)),
          m_state(std::move(state)),
          m_factory(std::move(factory)),
          m_start_reply(std::move(start_reply)),
          m_cache(std::make_shared<AudioClipCache>()) {}

    void run() {
        for (;;) {
            if (auto signal = take_signal()) {
                handle_signal(std::move(*signal));
                continue;
            }
            if (!m_output) {
                auto built = rebuild_stream();
                if (!built) {
                    if (!m_started) {
                        m_start_reply->set_value(std::unexpected(built.error()));
                        return;
                    }
                    std::fprintf(stderr, "[previewserve] audio output stream failed to be rebuilt: %s\n",
                                 built.error().c_str());
                    if (m_token.expired()) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    continue;
                }
                if (!m_started) {
                    m_started = true;
                    m_start_reply->set_value(std::pair{m_rate, m_channels});
                }
            }
            if (m_state->playing.load()) refill();
            if (m_output) m_state->output_latency_frames = m_output->latency_frames();
            auto command = wait_command();
            if (!command) {
                if (m_token.expired()) {
                    m_output.reset();
                    return;
                }
                continue;
            }
            handle_command(std::move(*command));
        }
    }

private:
    std::optional<AudioThreadSignal> take_signal() {
        std::lock_guard lock(m_core->mutex);
        if (m_core->signals.empty()) return std::nullopt;
        auto s = std::move(m_core->signals.front());
        m_core->signals.pop_front();
        return s;
    }

    std::optional<AudioCommand> wait_command() {
        std::unique_lock lock(m_core->mutex);
        m_core->cv.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return !m_core->commands.empty() || !m_core->signals.empty(); });
        if (m_core->commands.empty()) return std::nullopt;
        auto c = std::move(m_core->commands.front());
        m_core->commands.pop_front();
        return c;
    }

    void mark_all_free() {
        m_free.clear();
        for (std::size_t i = 0; i < kBufferCount; ++i) m_free.push_back(kBufferCount - 1 - i);
        ++m_buffer_generation;
    }

    platform::Result<void> rebuild_stream() {
        auto output = TRY(m_factory());
        m_output = std::move(output);
        m_rate = m_output->sample_rate_hz();
        m_channels = m_output->channels();
        m_state->sample_rate = m_rate;
        m_state->channels = m_channels;
        m_state->last_callback_ms = 0;
        m_state->stream_started_ms = unix_ms();
        m_state->callback_seen = false;
        m_state->waiting_logged = false;
        mark_all_free();
        if (m_graph) {
            auto built = build_audio_graph_with_loader(*m_graph, m_rate, m_channels, *m_cache, std::nullopt);
            if (!built) {
                std::fprintf(stderr, "[previewserve] audio graph rebuild after stream restart failed: %s\n",
                             built.error().c_str());
            } else {
                apply_built_graph(*m_graph, std::make_shared<AudioGraph const>(std::move(*built)),
                                  m_state->requested_generation.load());
            }
        } else if (m_wav_path) {
            auto clip = load_wav_as_f32_interleaved(*m_wav_path, m_rate, m_channels, std::nullopt);
            if (!clip) {
                std::fprintf(stderr, "[previewserve] wav reload after stream restart failed: %s (%s)\n",
                             m_wav_path->c_str(), clip.error().c_str());
            } else {
                set_clip(std::make_shared<AudioClip const>(std::move(*clip)));
                set_graph_slot(nullptr);
            }
        }
        // Playback that was running goes on from the cursor on the new output: refilled
        // buffers would otherwise wait on a node nobody starts, and the clock would report
        // "playing" at a frozen position.
        if (m_state->playing.load()) {
            refill();
            m_output->play();
        }
        return {};
    }

    void refill() {
        while (!m_free.empty()) {
            std::size_t index = m_free.back();
            m_free.pop_back();
            std::vector<float> buffer(kBufferFrames * m_channels);
            fill_audio(buffer);
            std::weak_ptr<EngineCore> weak = m_core;
            std::uint64_t generation = m_buffer_generation;
            m_output->schedule(std::move(buffer), [weak, index, generation] {
                if (auto core = weak.lock()) core->send(BufferDone{index, generation});
            });
        }
    }

    std::shared_ptr<AudioGraph const> graph_slot() {
        std::shared_lock lock(m_graph_mutex);
        return m_graph_slot;
    }
    void set_graph_slot(std::shared_ptr<AudioGraph const> g) {
        std::unique_lock lock(m_graph_mutex);
        m_graph_slot = std::move(g);
    }
    std::shared_ptr<AudioClip const> clip_slot() {
        std::shared_lock lock(m_clip_mutex);
        return m_clip_slot;
    }
    void set_clip(std::shared_ptr<AudioClip const> c) {
        std::unique_lock lock(m_clip_mutex);
        m_clip_slot = std::move(c);
    }

    void silence(std::span<float> out) { std::fill(out.begin(), out.end(), 0.0f); }

    void fill_audio(std::span<float> out) {
        auto& s = *m_state;
        s.last_callback_ms = unix_ms();
        if (!s.callback_seen.exchange(true))
            std::fprintf(stderr, "[previewserve-diag] first render step playing=%d\n", s.playing.load() ? 1 : 0);
        std::uint16_t ch = std::max<std::uint16_t>(m_channels, 1);
        std::uint64_t frames = out.size() / ch;
        if (!s.playing.load()) return silence(out);
        std::uint64_t end_frames = s.end_frames.load();
        if (end_frames > 0 && s.cursor_frames.load() >= end_frames) {
            s.cursor_frames = end_frames;
            s.playing = false;
            s.ended = true;
            return silence(out);
        }
        auto graph = graph_slot();
        auto clip = clip_slot();
        std::uint64_t pos_ms = frames_to_ms(s.cursor_frames.load(), m_rate);
        bool ready = graph && s.applied_generation.load() != 0 &&
                     (s.graph_covers_whole_timeline.load() ||
                      (s.graph_range_start_ms.load() <= pos_ms && pos_ms < s.graph_range_end_ms.load()));
        if (!clip && !ready) {
            if (!s.waiting_logged.exchange(true)) {
                std::fprintf(stderr,
                             "[previewserve-diag] waiting for audio cursor=%llu positionMs=%llu requested=%llu "
                             "applied=%llu\n",
                             static_cast<unsigned long long>(s.cursor_frames.load()),
                             static_cast<unsigned long long>(pos_ms),
                             static_cast<unsigned long long>(s.requested_generation.load()),
                             static_cast<unsigned long long>(s.applied_generation.load()));
                return silence(out);
            }
        }
        std::uint64_t start = s.cursor_frames.fetch_add(frames);
        std::uint64_t end = start + frames < start ? UINT64_MAX : start + frames;
        if (end_frames > 0 && end >= end_frames) {
            s.cursor_frames = end_frames;
            s.playing = false;
            s.ended = true;
        }
        if (graph) {
            if (frames > 0 && !graph->segments.empty()) render_graph_to_buffer(*graph, start, end, out, ch);
            else silence(out);
        } else if (clip) {
            std::size_t cc = std::max<std::uint16_t>(clip->channels, 1);
            for (std::uint64_t i = 0; i < frames; ++i) {
                std::uint64_t src = start + i;
                for (std::size_t c = 0; c < ch; ++c) {
                    float v = 0.0f;
                    if (src < clip->frames) {
                        std::size_t k = static_cast<std::size_t>(src) * cc + std::min(c, cc - 1);
                        if (k < clip->samples.size()) v = clip->samples[k];
                    }
                    out[static_cast<std::size_t>(i) * ch + c] = v;
                }
            }
        } else {
            silence(out);
        }
    }

    void handle_command(AudioCommand command) {
        auto& s = *m_state;
        if (auto* c = std::get_if<PlayFrom>(&command)) {
            std::uint64_t start = ms_to_frames(c->ms, m_rate);
            s.waiting_logged = false;
            s.ended = false;
            std::uint64_t end_frames = s.end_frames.load();
            if (end_frames > 0 && start >= end_frames) {
                s.cursor_frames = end_frames;
                s.playing = false;
                s.ended = true;
            } else {
                s.playing = true;
                s.cursor_frames = start;
            }
            s.clock_origin_frames = s.cursor_frames.load();
            s.output_latency_frames = 0;
            if (m_output) {
                m_output->stop();
                mark_all_free();
                if (s.playing.load()) refill();
                m_output->play();
            }
            ensure_graph_for_position(c->ms);
        } else if (std::get_if<Pause>(&command)) {
            s.playing = false;
            if (m_output) m_output->pause();
        } else if (auto* c = std::get_if<Seek>(&command)) {
            std::uint64_t target = ms_to_frames(c->ms, m_rate);
            std::uint64_t end_frames = s.end_frames.load();
            s.cursor_frames = end_frames > 0 && end_frames < target ? end_frames : target;
            s.clock_origin_frames = s.cursor_frames.load();
            s.output_latency_frames = 0;
            s.ended = false;
            if (m_output) {
                bool was_playing = m_output->is_playing();
                m_output->stop();
                mark_all_free();
                if (was_playing) {
                    refill();
                    m_output->play();
                }
            }
            ensure_graph_for_position(c->ms);
        } else if (auto* c = std::get_if<LoadWav>(&command)) {
            m_wav_path = c->path;
            m_graph.reset();
            s.waiting_logged = false;
            auto clip = load_wav_as_f32_interleaved(c->path, m_rate, m_channels, std::nullopt);
            if (!clip) {
                std::fprintf(stderr, "[previewserve] load wav failed: %s (%s)\n", c->path.c_str(),
                             clip.error().c_str());
                return;
            }
            std::uint64_t frames = clip->frames;
            set_clip(std::make_shared<AudioClip const>(std::move(*clip)));
            set_graph_slot(nullptr);
            s.end_frames = frames;
            // A loaded WAV plays from its start. When the old cursor lay past the new end while
            // playing, the end is reported with the position at that end.
            if (frames > 0 && s.cursor_frames.load() >= frames && s.playing.load()) {
                s.cursor_frames = frames;
                s.playing = false;
                s.ended = true;
                if (m_output) m_output->pause();
            } else {
                s.ended = false;
                s.cursor_frames = 0;
            }
            s.clock_origin_frames = s.cursor_frames.load();
            std::fprintf(stderr, "[previewserve] loaded wav: %s\n", c->path.c_str());
        } else if (auto* c = std::get_if<SetGraph>(&command)) {
            m_graph = std::make_shared<graph::PreviewServeGraphV1 const>(std::move(c->graph));
            m_wav_path.reset();
            std::uint64_t generation = ++m_graph_generation;
            s.requested_generation = generation;
            s.graph_covers_whole_timeline = false;
            s.graph_range_start_ms = 0;
            s.graph_range_end_ms = 0;
            s.waiting_logged = false;
            queue_graph_build_for_focus(c->focus_ms);
        } else if (auto* c = std::get_if<EnsureHealthy>(&command)) {
            c->reply->set_value(ensure_stream_healthy());
        } else if (auto* c = std::get_if<BufferDone>(&command)) {
            if (c->generation == m_buffer_generation) m_free.push_back(c->index);
        }
    }

    BuildChoice choose_build(std::uint64_t focus_ms) const {
        std::uint64_t d = graph_duration_ms(*m_graph);
        if (d == 0) return {};
        std::uint64_t start = std::min(d, focus_ms < 5000 ? 0 : focus_ms - 5000);
        std::uint64_t end = focus_ms > UINT64_MAX - 30000 ? UINT64_MAX : focus_ms + 30000;
        if (end < start + 1) end = start + 1;
        if (focus_ms <= 5000 && end >= d) return {};
        return {AudioWindow{start, std::min(d, end)}};
    }

    void queue_graph_build_for_focus(std::uint64_t focus_ms) {
        auto choice = choose_build(focus_ms);
        m_requested = choice;
        m_last_request = {!choice.window, m_graph_generation};
        spawn_graph_build(m_graph, m_graph_generation, choice.window);
    }

    void spawn_graph_build(std::shared_ptr<graph::PreviewServeGraphV1 const> source, std::uint64_t generation,
                           std::optional<AudioWindow> window) {
        std::uint64_t started = unix_ms();
        std::weak_ptr<EngineCore> weak = m_core;
        auto cache = m_cache;
        std::uint32_t rate = m_rate;
        std::uint16_t channels = m_channels;
        auto build = [weak, cache, source, generation, window, started, rate, channels] {
            // Nothing may escape a build thread (it would end the process): an exception is a failed
            // build like any other, and one that a later seek retries.
            AudioThreadSignal result = GraphBuildFailed{generation, window, started, {}, true};
            try {
                if (testing_hooks::take(testing_hooks::throw_in_builds))
                    throw std::runtime_error("build interrupted by a test");
                auto built = build_audio_graph_with_loader(*source, rate, channels, *cache, window);
                if (built)
                    result = GraphBuilt{generation, window, started,
                                        std::make_shared<AudioGraph const>(std::move(*built)), source};
                else
                    result = GraphBuildFailed{generation, window, started, built.error(), false};
            } catch (std::exception const& e) {
                result = GraphBuildFailed{generation, window, started, fmt::format("audio graph build failed: {}", e.what()),
                                          true};
            } catch (...) {
                result = GraphBuildFailed{generation, window, started, "audio graph build failed", true};
            }
            if (auto core = weak.lock()) core->signal(std::move(result));
        };
        try {
            if (testing_hooks::take(testing_hooks::fail_build_spawns)) throw std::system_error(EAGAIN, std::generic_category());
            std::thread(std::move(build)).detach();
        } catch (std::system_error const&) {
            // A build that never started is a failed build of its generation; the engine thread
            // handles it like one that ran.
            m_core->signal(GraphBuildFailed{generation, window, started, "failed to spawn thread", true});
        }
    }

    void handle_signal(AudioThreadSignal signal) {
        std::uint64_t now = unix_ms();
        if (auto* b = std::get_if<GraphBuilt>(&signal)) {
            if (b->generation != m_graph_generation) return;
            apply_built_graph(*b->source, b->built, b->generation);
            std::size_t segments = 0;
            for (auto const& t : b->source->audio_tracks) segments += t.segments.size();
            char const* mode = !b->window ? "full" : b->window->start_ms == 0 ? "window@0" : "window";
            std::fprintf(stderr, "[previewserve] audio graph ready: mode=%s tracks=%zu segments=%zu buildMs=%llu\n", mode,
                         b->source->audio_tracks.size(), segments,
                         static_cast<unsigned long long>(now > b->started_ms ? now - b->started_ms : 0));
            if (b->window && !(m_last_request.first && m_last_request.second == b->generation)) {
                m_last_request = {true, b->generation};
                spawn_graph_build(b->source, b->generation, std::nullopt);
            }
        } else if (auto* f = std::get_if<GraphBuildFailed>(&signal)) {
            if (f->generation != m_graph_generation) return;
            std::fprintf(stderr, "[previewserve] set graph failed mode=%s after %llums: %s\n",
                         f->window ? "window" : "full",
                         static_cast<unsigned long long>(now > f->started_ms ? now - f->started_ms : 0),
                         f->error.c_str());
            if (f->retry) {
                m_requested.reset();
                if (!f->window) m_last_request = {false, 0};
            }
        }
    }

    void apply_built_graph(graph::PreviewServeGraphV1 const& source, std::shared_ptr<AudioGraph const> built,
                           std::uint64_t generation) {
        auto& s = *m_state;
        std::uint64_t end = ms_to_frames(graph_duration_ms(source), m_rate);
        bool whole = built->covers_whole_timeline;
        auto window = built->window;
        set_graph_slot(std::move(built));
        set_clip(nullptr);
        s.waiting_logged = false;
        s.applied_generation = generation;
        s.graph_covers_whole_timeline = whole;
        if (window) {
            s.graph_range_start_ms = window->start_ms;
            s.graph_range_end_ms = window->end_ms;
        } else {
            s.graph_range_start_ms = 0;
            s.graph_range_end_ms = graph_duration_ms(source);
        }
        s.end_frames = end;
        if (end > 0 && s.cursor_frames.load() >= end) {
            s.cursor_frames = end;
            if (s.playing.load()) {
                s.playing = false;
                s.ended = true;
            }
        } else {
            s.ended = false;
        }
    }

    void ensure_graph_for_position(std::uint64_t ms) {
        if (!m_graph) return;
        auto auto_graph = graph_slot();
        auto& s = *m_state;
        // An installed graph of an older generation is another graph: that it covers ms says nothing
        // about the current one (whose build may have failed and must be asked for again).
        if (s.applied_generation.load() != m_graph_generation) auto_graph.reset();
        if (auto_graph && (auto_graph->covers_whole_timeline ||
                           (auto_graph->window && auto_graph->window->start_ms <= ms && ms < auto_graph->window->end_ms)))
            return;
        if (m_requested) {
            if (!m_requested->window) return;
            if (m_requested->window->start_ms <= ms && ms < m_requested->window->end_ms) return;
        }
        std::uint64_t generation = ++m_graph_generation;
        s.requested_generation = generation;
        auto choice = choose_build(ms);
        m_requested = choice;
        m_last_request = {!choice.window, generation};
        spawn_graph_build(m_graph, generation, choice.window);
    }

    platform::Result<void> ensure_stream_healthy() {
        auto& s = *m_state;
        if (s.last_callback_ms.load() == 0 && s.stream_started_ms.load() != 0)
            std::fprintf(stderr, "[previewserve-diag] no render step yet since the output was built playing=%d\n",
                         s.playing.load() ? 1 : 0);
        if (m_output && m_output->is_running()) return {};
        m_output.reset();
        return rebuild_stream();
    }

    std::shared_ptr<EngineCore> m_core;
    std::weak_ptr<HandleToken> m_token;
    std::shared_ptr<AudioPlaybackState> m_state;
    platform::audio::AudioOutputFactory m_factory;
    std::shared_ptr<std::promise<platform::Result<std::pair<std::uint32_t, std::uint16_t>>>> m_start_reply;
    std::shared_ptr<AudioClipCache> m_cache;
    std::unique_ptr<platform::audio::AudioOutput> m_output;
    std::vector<std::size_t> m_free;
    std::uint64_t m_buffer_generation = 0;
    std::uint64_t m_graph_generation = 0;
    std::shared_ptr<graph::PreviewServeGraphV1 const> m_graph;
    std::optional<std::string> m_wav_path;
    std::optional<BuildChoice> m_requested;
    std::pair<bool, std::uint64_t> m_last_request{false, 0};
    std::uint32_t m_rate = 0;
    std::uint16_t m_channels = 0;
    bool m_started = false;
    std::shared_mutex m_graph_mutex;  // guards m_graph_slot
    std::shared_ptr<AudioGraph const> m_graph_slot;
    std::shared_mutex m_clip_mutex;  // guards m_clip_slot
    std::shared_ptr<AudioClip const> m_clip_slot;
};

}  // namespace

platform::Result<AudioEngineHandle> AudioEngineHandle::ensure_started(platform::audio::AudioOutputFactory factory) {
    AudioEngineHandle handle;
    handle.m_core = std::make_shared<EngineCore>();
    handle.m_token = std::make_shared<HandleToken>();
    handle.m_state = std::make_shared<AudioPlaybackState>();
    auto reply = std::make_shared<std::promise<platform::Result<std::pair<std::uint32_t, std::uint16_t>>>>();
    auto answer = reply->get_future();
    try {
        std::thread([core = handle.m_core, token = std::weak_ptr<HandleToken>(handle.m_token), state = handle.m_state,
                     factory = std::move(factory), reply]() mutable {
            auto keep = core;
            EngineThread(std::move(core), std::move(token), std::move(state), std::move(factory), std::move(reply)).run();
            keep->close();
        }).detach();
    } catch (std::system_error const&) {
        return platform::fail("failed to spawn thread");
    }
    if (answer.wait_for(std::chrono::milliseconds(1500)) != std::future_status::ready)
        return platform::fail("previewserve audio output stream failed to start within 1.5 s");
    auto started = answer.get();
    if (!started) return std::unexpected(started.error());
    handle.m_state->sample_rate = started->first;
    handle.m_state->channels = started->second;
    return handle;
}

platform::Result<void> AudioEngineHandle::ensure_healthy() const {
    auto reply = std::make_shared<std::promise<platform::Result<void>>>();
    auto answer = reply->get_future();
    if (!m_core->send(EnsureHealthy{reply})) return platform::fail("failed to request previewserve audio health check");
    if (answer.wait_for(std::chrono::milliseconds(2500)) != std::future_status::ready)
        return platform::fail("previewserve audio health check timed out");
    return answer.get();
}

void AudioEngineHandle::set_graph_at(graph::PreviewServeGraphV1 graph, std::uint64_t focus_ms) const {
    m_core->send(SetGraph{std::move(graph), focus_ms});
}
void AudioEngineHandle::play_from(std::uint64_t ms) const { m_core->send(PlayFrom{ms}); }
void AudioEngineHandle::pause() const { m_core->send(Pause{}); }
void AudioEngineHandle::seek(std::uint64_t ms) const { m_core->send(Seek{ms}); }
void AudioEngineHandle::load_wav(std::string path) const { m_core->send(LoadWav{std::move(path)}); }

}  // namespace fendra::previewserve::audio
