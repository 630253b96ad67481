#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/audio_output.h"
#include "platform/base/result.h"
#include "src/previewserve/graph.h"
#include "platform/base/time.h"

// The preview audio engine: one long-lived thread that owns the audio output, renders the
// installed graph (or a loaded WAV) into a ring of four 1024-frame buffers and queues them.
// Requests reach it as commands; position and flags are read from AudioPlaybackState.
namespace fendra::previewserve::audio {

// Shared by the engine thread, the clock emitter and the command handlers; every field is
// sequentially consistent.
struct AudioPlaybackState {
    std::atomic<std::uint64_t> cursor_frames{0};
    std::atomic<std::uint64_t> end_frames{0};
    std::atomic<std::uint64_t> last_callback_ms{0};
    std::atomic<std::uint64_t> stream_started_ms{0};
    std::atomic<std::uint64_t> requested_generation{0};
    std::atomic<std::uint64_t> applied_generation{0};
    std::atomic<std::uint64_t> graph_range_start_ms{0};
    std::atomic<std::uint64_t> graph_range_end_ms{0};
    std::atomic<bool> playing{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> callback_seen{false};
    std::atomic<bool> waiting_logged{false};
    std::atomic<bool> graph_covers_whole_timeline{false};
    // The output's latency behind the queue (AudioOutput::latency_frames), refreshed every turn of
    // the engine loop, and the frame the current play or seek started from.
    std::atomic<std::uint64_t> output_latency_frames{0};
    std::atomic<std::uint64_t> clock_origin_frames{0};
    std::atomic<std::uint32_t> sample_rate{48000};
    std::atomic<std::uint16_t> channels{2};
};

struct EngineCore;
struct HandleToken;

// The engine's handle, held in the preview server state. Copies share one engine; the engine
// thread ends once every copy has been dropped.
// Thread: any thread; sending never blocks, ensure_started and ensure_healthy wait for replies.
class AudioEngineHandle {
public:
    // Starts a new engine thread and waits up to 1.5 s for its first output build.
    static platform::Result<AudioEngineHandle> ensure_started(platform::audio::AudioOutputFactory factory);
    // Checks the output and rebuilds it when it stopped; waits up to 2.5 s.
    platform::Result<void> ensure_healthy() const;
    // Hands the engine a graph to build around focus_ms and then whole.
    void set_graph_at(graph::PreviewServeGraphV1 graph, std::uint64_t focus_ms) const;
    void play_from(std::uint64_t ms) const;
    void pause() const;
    void seek(std::uint64_t ms) const;
    void load_wav(std::string path) const;

    std::shared_ptr<AudioPlaybackState> const& playback_state() const { return m_state; }
    std::uint32_t sample_rate() const { return m_state->sample_rate.load(); }
    std::uint16_t channels() const { return m_state->channels.load(); }

private:
    std::shared_ptr<EngineCore> m_core;
    std::shared_ptr<HandleToken> m_token;
    std::shared_ptr<AudioPlaybackState> m_state;
};

// Faults a test can ask for, process-wide: the next n graph builds throw inside their thread, or
// the next n build threads fail to start. 0 (the default) in production.
namespace testing_hooks {
extern std::atomic<int> throw_in_builds;
extern std::atomic<int> fail_build_spawns;
bool take(std::atomic<int>& counter);
}  // namespace testing_hooks

// The frame the playback clock stands at: while playing, the render cursor less the audio the
// output has taken but not played yet (never before the frame playback started from), so the clock
// leads what is heard by no more than the engine's own queue; otherwise the cursor.
std::uint64_t clock_frames(AudioPlaybackState const& state);

// position = frames * 1000 / max(rate, 1), with a wide intermediate, rounded down.
std::uint64_t frames_to_ms(std::uint64_t frames, std::uint32_t rate);
using platform::ms_to_frames;

}  // namespace fendra::previewserve::audio
