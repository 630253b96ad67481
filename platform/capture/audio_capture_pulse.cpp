#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/capture/audio_capture.h"
#include "platform/capture/audio_delivery.h"

namespace platform::capture {

namespace {

// What a source is taken to hold before its samples reach the stream while the stream has no
// timing information yet (ALSA and USB sources with the 10 ms fragments asked for stay well below
// it), and the most a source's own latency report is believed.
constexpr std::int64_t kMaxSourceLatencyNs = 30000000;
constexpr std::int64_t kMaxReportedSourceLatencyNs = 2000000000;
// A measured time this far ahead of the counted one means the server lost samples.
constexpr std::int64_t kLostSamplesNs = 20000000;
// How long after the count is set a block that arrived earlier than counted (by more than the
// slack) sets it again.
constexpr std::int64_t kSettleNs = 1000000000;
constexpr std::int64_t kSettleSlackNs = 2000000;

// How long the sound server may take to answer a step (connecting, a query, a stream's start)
// before it is taken as hung: a stopped or wedged server otherwise holds a start for ever.
constexpr pa_usec_t kAnswerTimeoutUs = 5 * PA_USEC_PER_SEC;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A threaded main loop with a connected context. Everything pulse calls back runs on the loop's
// thread with the loop lock held.
class PulseConnection {
public:
    static Result<std::unique_ptr<PulseConnection>> open(char const* client_name) {
        std::unique_ptr<PulseConnection> c(new PulseConnection());
        c->m_loop = pa_threaded_mainloop_new();
        if (!c->m_loop) return fail("cannot connect to the sound server: out of memory");
        c->m_context = pa_context_new(pa_threaded_mainloop_get_api(c->m_loop), client_name);
        if (!c->m_context) return fail("cannot connect to the sound server: out of memory");
        pa_context_set_state_callback(c->m_context, &PulseConnection::on_context_state, c.get());
        if (pa_context_connect(c->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail("cannot connect to the sound server: {}", pa_strerror(pa_context_errno(c->m_context)));
        if (pa_threaded_mainloop_start(c->m_loop) < 0) return fail("cannot connect to the sound server: no thread");
        c->m_started = true;
        pa_threaded_mainloop_lock(c->m_loop);
        bool const answered = c->wait([&] {
            pa_context_state_t const s = pa_context_get_state(c->m_context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        pa_context_state_t const s = pa_context_get_state(c->m_context);
        std::string const why = pa_strerror(pa_context_errno(c->m_context));
        pa_threaded_mainloop_unlock(c->m_loop);
        if (!answered) return fail("{}", c->no_answer());
        if (s != PA_CONTEXT_READY) return fail("cannot connect to the sound server: {}", why);
        return c;
    }

    // Under the loop lock: waits until `done` answers true, or the server has not answered for
    // kAnswerTimeoutUs; false then.
    template <class Done>
    bool wait(Done const& done) {
        if (done()) return true;
        bool late = false;
        struct Alarm {
            bool* late;
            pa_threaded_mainloop* loop;
        } alarm{&late, m_loop};
        pa_time_event* timer = pa_context_rttime_new(
            m_context, pa_rtclock_now() + kAnswerTimeoutUs,
            [](pa_mainloop_api*, pa_time_event*, timeval const*, void* user) {
                auto* a = static_cast<Alarm*>(user);
                *a->late = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        bool ok = true;
        while (!done()) {
            if (late || !timer) {
                ok = false;
                break;
            }
            pa_threaded_mainloop_wait(m_loop);
        }
        if (timer) pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
        return ok;
    }

    // The error of a server that did not answer, naming it.
    std::string no_answer() const {
        char const* server = pa_context_get_server(m_context);
        if (!server) server = std::getenv("PULSE_SERVER");
        return fmt::format("the sound server (PulseAudio{}{}) did not answer within {} s", server ? " at " : "",
                           server ? server : "", kAnswerTimeoutUs / PA_USEC_PER_SEC);
    }

    ~PulseConnection() {
        if (m_started) pa_threaded_mainloop_stop(m_loop);
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop) pa_threaded_mainloop_free(m_loop);
    }

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }

    // Runs an operation to completion under the loop lock; false when the server did not answer
    // in time (the operation is then cancelled).
    bool wait_for(pa_operation* op) {
        if (!op) return true;
        bool const answered = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!answered) pa_operation_cancel(op);
        pa_operation_unref(op);
        return answered;
    }

    // Called by state callbacks of the context and streams: wakes a waiting owner, and tells the
    // stream owner when the server went away.
    std::function<void()> on_context_failed;

private:
    PulseConnection() = default;
    static void on_context_state(pa_context* c, void* self_ptr) {
        auto* self = static_cast<PulseConnection*>(self_ptr);
        pa_context_state_t s = pa_context_get_state(c);
        if ((s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) && self->on_context_failed) self->on_context_failed();
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_started = false;
};

struct ServerNames {
    std::string default_source, default_sink;
};

Result<ServerNames> server_names(PulseConnection& c) {
    struct Query {
        ServerNames names;
        pa_threaded_mainloop* loop;
    } query{{}, c.loop()};
    pa_threaded_mainloop_lock(c.loop());
    auto* op = pa_context_get_server_info(
        c.context(),
        [](pa_context*, pa_server_info const* info, void* user) {
            auto* q = static_cast<Query*>(user);
            if (info) {
                if (info->default_source_name) q->names.default_source = info->default_source_name;
                if (info->default_sink_name) q->names.default_sink = info->default_sink_name;
            }
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    bool const answered = c.wait_for(op);
    pa_threaded_mainloop_unlock(c.loop());
    if (!answered) return fail("{}", c.no_answer());
    return query.names;
}

struct SourceListing {
    std::vector<AudioSourceInfo> sources;
    pa_threaded_mainloop* loop = nullptr;
};

Result<std::vector<AudioSourceInfo>> sources_of(PulseConnection& c) {
    SourceListing listing;
    listing.loop = c.loop();
    pa_threaded_mainloop_lock(c.loop());
    auto* op = pa_context_get_source_info_list(
        c.context(),
        [](pa_context*, pa_source_info const* info, int eol, void* user) {
            auto* l = static_cast<SourceListing*>(user);
            if (eol == 0 && info) {
                l->sources.push_back(AudioSourceInfo{info->name ? info->name : "",
                                                     info->description ? info->description : "", false,
                                                     info->monitor_of_sink != PA_INVALID_INDEX});
            }
            if (eol != 0) pa_threaded_mainloop_signal(l->loop, 0);
        },
        &listing);
    if (!op) {
        std::string why = pa_strerror(pa_context_errno(c.context()));
        pa_threaded_mainloop_unlock(c.loop());
        return fail("cannot list audio sources: {}", why);
    }
    bool const answered = c.wait_for(op);
    pa_threaded_mainloop_unlock(c.loop());
    if (!answered) return fail("{}", c.no_answer());
    return std::move(listing.sources);
}

class PulseAudioCapture final : public AudioCapture {
public:
    PulseAudioCapture(PulseCaptureConfig config, std::unique_ptr<PulseConnection> conn, std::string source)
        : m_config(std::move(config)), m_conn(std::move(conn)), m_source(std::move(source)) {}
    ~PulseAudioCapture() override { stop(); }

    Result<void> start(AudioCaptureCallbacks callbacks) override {
        m_delivery.start(std::move(callbacks));
        m_conn->on_context_failed = [this] {
            if (!m_stopping) m_delivery.post_state(AudioCaptureState::Failed, "the sound server connection was lost");
        };
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, m_config.sample_rate_hz, static_cast<std::uint8_t>(m_config.channels)};
        pa_threaded_mainloop_lock(m_conn->loop());
        m_stream = pa_stream_new(m_conn->context(), m_config.stream_name.c_str(), &spec, nullptr);
        if (!m_stream) {
            std::string why = pa_strerror(pa_context_errno(m_conn->context()));
            pa_threaded_mainloop_unlock(m_conn->loop());
            m_delivery.stop();
            return fail("cannot record from {}: {}", m_source, why);
        }
        pa_stream_set_state_callback(m_stream, &PulseAudioCapture::on_stream_state, this);
        pa_stream_set_read_callback(m_stream, &PulseAudioCapture::on_read, this);
        pa_stream_set_suspended_callback(m_stream, &PulseAudioCapture::on_suspended, this);
        pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
        // About 10 ms a fragment: blocks arrive steadily and the latency estimate stays small.
        std::uint32_t const frag = m_config.sample_rate_hz / 100 * m_config.channels * sizeof(float);
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), frag};
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
        m_connect_ns = now_ns();
        if (pa_stream_connect_record(m_stream, m_source.c_str(), &attr, flags) < 0) {
            std::string why = pa_strerror(pa_context_errno(m_conn->context()));
            release_stream_locked();
            pa_threaded_mainloop_unlock(m_conn->loop());
            m_delivery.stop();
            return fail("cannot record from {}: {}", m_source, why);
        }
        bool const answered = m_conn->wait([&] { return pa_stream_get_state(m_stream) != PA_STREAM_CREATING; });
        if (!answered || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
            std::string why = answered ? pa_strerror(pa_context_errno(m_conn->context())) : m_conn->no_answer();
            release_stream_locked();
            pa_threaded_mainloop_unlock(m_conn->loop());
            m_delivery.stop();
            return fail("cannot record from {}: {}", m_source, why);
        }
        m_ready = true;
        pa_threaded_mainloop_unlock(m_conn->loop());
        // Posted, not called: the owner hears of it on the delivery thread after start() returns.
        m_delivery.post_state(AudioCaptureState::Running);
        return {};
    }

    void stop() override {
        if (m_stopped.exchange(true)) return;
        m_stopping = true;
        bool was_ready = false;
        if (m_conn) {
            pa_threaded_mainloop_lock(m_conn->loop());
            was_ready = m_ready;
            release_stream_locked();
            pa_threaded_mainloop_unlock(m_conn->loop());
        }
        if (was_ready) m_delivery.post_state(AudioCaptureState::Stopped);
        m_delivery.stop();
        m_conn.reset();
    }

private:
    void release_stream_locked() {
        if (!m_stream) return;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    static void on_stream_state(pa_stream* s, void* self_ptr) {
        auto* self = static_cast<PulseAudioCapture*>(self_ptr);
        pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED && self->m_ready && !self->m_stopping) {
            self->m_delivery.post_state(AudioCaptureState::Failed,
                                        pa_strerror(pa_context_errno(pa_stream_get_context(s))));
        } else if (st == PA_STREAM_TERMINATED && self->m_ready && !self->m_stopping) {
            // The server ends the stream when its source is unloaded.
            self->m_delivery.post_state(AudioCaptureState::Failed, "the audio source went away");
        }
        pa_threaded_mainloop_signal(self->m_conn->loop(), 0);
    }

    static void on_suspended(pa_stream* s, void* self_ptr) {
        auto* self = static_cast<PulseAudioCapture*>(self_ptr);
        self->m_delivery.post_state(pa_stream_is_suspended(s) ? AudioCaptureState::Suspended : AudioCaptureState::Resumed);
    }

    static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
        auto* self = static_cast<PulseAudioCapture*>(self_ptr);
        std::int64_t const read_ns = now_ns();
        for (;;) {
            void const* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            std::size_t const frame_bytes = sizeof(float) * self->m_config.channels;
            std::size_t const frames = bytes / frame_bytes;
            std::vector<float> samples(frames * self->m_config.channels, 0.0f);
            // A hole (data null) is silence of that length.
            if (data) std::memcpy(samples.data(), data, frames * frame_bytes);
            pa_stream_drop(s);
            std::int64_t const first_ns = self->place(s, read_ns, frames);
            if (frames > 0)
                self->m_delivery.post_block(std::move(samples), self->m_config.channels, self->m_config.sample_rate_hz,
                                            first_ns);
        }
    }


    // The capture time of a block's first sample. The block's last sample was taken `latency`
    // before it was read: what still waits behind it in the stream's buffer and in the source.
    // The stream's own latency report extrapolates from its last timing update as if the source
    // had kept delivering, so after a start or a pause (a pipe source with no writer, a suspended
    // sink's monitor) it runs hundreds of ms too high; it is taken only up to what the buffer and
    // the source's own latency at that update account for.
    std::int64_t place(pa_stream* s, std::int64_t read_ns, std::size_t frames) {
        std::int64_t const rate = m_config.sample_rate_hz;
        std::size_t const frame_bytes = sizeof(float) * m_config.channels;
        auto span_ns = [rate](std::size_t n) { return static_cast<std::int64_t>(n) * 1000000000 / rate; };
        pa_usec_t latency = 0;
        int negative = 0;
        std::int64_t latency_ns = 0;
        if (pa_stream_get_latency(s, &latency, &negative) == 0 && !negative)
            latency_ns = static_cast<std::int64_t>(latency) * 1000;
        std::size_t const readable = pa_stream_readable_size(s);
        std::int64_t const buffered_ns =
            readable == static_cast<std::size_t>(-1) ? 0 : span_ns(readable / frame_bytes);
        std::int64_t source_ns = kMaxSourceLatencyNs;
        if (pa_timing_info const* info = pa_stream_get_timing_info(s))
            source_ns = std::min<std::int64_t>(static_cast<std::int64_t>(info->source_usec + info->transport_usec) * 1000,
                                               kMaxReportedSourceLatencyNs);
        latency_ns = std::min(latency_ns, buffered_ns + source_ns);
        std::int64_t const measured = read_ns - latency_ns - span_ns(frames);
        // No sample of this stream predates its connection, whatever a source's latency report
        // says.
        if (m_next_first_ns == 0) return anchor(std::max(measured, m_connect_ns), read_ns, frames, span_ns);
        std::int64_t first_ns = m_next_first_ns;
        std::int64_t const error = measured - first_ns;
        if (error > kLostSamplesNs) {
            // The measured time ran ahead of the samples counted: the server lost some (an
            // overrun, a paused source).
            return anchor(measured, read_ns, frames, span_ns);
        }
        if (read_ns - m_anchored_read_ns < kSettleNs && error < -kSettleSlackNs && measured >= m_connect_ns) {
            // A block can arrive late but never before it was captured: in the first second after
            // a start or a resume, the first blocks (which a source or the server's resampler may
            // hold back) are placed by the earliest arrival, not by the first one.
            return anchor(measured, m_anchored_read_ns, frames, span_ns);
        }
        // The device's clock and the monotonic one part slowly: the counted times are steered
        // towards the measured ones, at most 0.1 % of a block each time, so jitter in the latency
        // reports averages out and drift never builds up.
        m_error_avg_ns += (error - m_error_avg_ns) / 50;
        std::int64_t const limit = std::max<std::int64_t>(1, span_ns(frames) / 1000);
        if (std::llabs(m_error_avg_ns) > 1000000) {
            std::int64_t const step = std::clamp(m_error_avg_ns, -limit, limit);
            first_ns += step;
            m_error_avg_ns -= step;
        }
        m_next_first_ns = first_ns + span_ns(frames);
        return first_ns;
    }

    template <class Span>
    std::int64_t anchor(std::int64_t first_ns, std::int64_t anchored_read_ns, std::size_t frames, Span span_ns) {
        m_error_avg_ns = 0;
        m_anchored_read_ns = anchored_read_ns;
        m_next_first_ns = first_ns + span_ns(frames);
        return first_ns;
    }

    PulseCaptureConfig m_config;
    std::unique_ptr<PulseConnection> m_conn;
    std::string m_source;
    pa_stream* m_stream = nullptr;  // loop lock
    bool m_ready = false;           // loop lock
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_stopped{false};
    std::int64_t m_next_first_ns = 0;  // loop thread only
    std::int64_t m_error_avg_ns = 0;   // loop thread only: measured minus counted, smoothed
    std::int64_t m_connect_ns = 0;     // set before the stream connects
    std::int64_t m_anchored_read_ns = 0;  // loop thread only: when the count was last set
    AudioDelivery m_delivery;
};

}  // namespace

Result<std::vector<AudioSourceInfo>> list_audio_sources() {
    auto conn = TRY(PulseConnection::open("fendra-devices"));
    auto names = TRY(server_names(*conn));
    auto sources = TRY(sources_of(*conn));
    for (auto& s : sources) s.is_default = s.id == names.default_source;
    return sources;
}

Result<std::string> default_sink_monitor() {
    auto conn = TRY(PulseConnection::open("fendra-devices"));
    auto names = TRY(server_names(*conn));
    if (names.default_sink.empty()) return fail("the sound server has no default sink");
    return names.default_sink + ".monitor";
}

Result<std::unique_ptr<AudioCapture>> open_pulse_audio_capture(PulseCaptureConfig const& config) {
    if (config.channels < 1 || config.channels > 8) return fail("channel count {} is out of range", config.channels);
    auto conn = TRY(PulseConnection::open("fendra"));
    auto names = TRY(server_names(*conn));
    std::string source;
    if (config.system_audio) {
        if (names.default_sink.empty()) return fail("the sound server has no default sink");
        source = names.default_sink + ".monitor";
    } else if (config.source && !config.source->empty()) {
        auto sources = TRY(sources_of(*conn));
        bool found = false;
        for (auto const& s : sources) found = found || s.id == *config.source;
        if (!found) return fail("audio source not found: {}", *config.source);
        source = *config.source;
    } else {
        if (names.default_source.empty()) return fail("the sound server has no default source");
        source = names.default_source;
    }
    return std::unique_ptr<AudioCapture>(new PulseAudioCapture(config, std::move(conn), std::move(source)));
}

}  // namespace platform::capture
