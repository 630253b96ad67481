#pragma once

// For tests and benchmarks only: a stimulus for picture and sound sync. A window flashes white
// while a 100 ms beep (1 kHz) is played into the private PulseAudio server's sink and written into
// its pipe source (the microphone), at times the caller lists, paced by the clock in 10 ms ticks;
// the sink can be suspended and resumed between, so the server loses samples on purpose.
// Header-only, so that production code never carries it.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/capture/testing/capture_peers.h"

namespace platform::capture::testing {

// A window at the screen's top-left, `width` x `height`. Covering: always mapped, black until
// flashed white. Not covering: mapped (white) only while flashed, so what lies under it shows
// the rest of the time.
class FlashWindow {
public:
    static std::unique_ptr<FlashWindow> open(int width, int height, bool covering = true) {
        std::unique_ptr<FlashWindow> w(new FlashWindow());
        w->m_dpy = XOpenDisplay(nullptr);
        if (!w->m_dpy) return nullptr;
        w->m_covering = covering;
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        int const screen = DefaultScreen(w->m_dpy);
        attrs.background_pixel = covering ? BlackPixel(w->m_dpy, screen) : WhitePixel(w->m_dpy, screen);
        w->m_window = XCreateWindow(w->m_dpy, DefaultRootWindow(w->m_dpy), 0, 0, width, height, 0, CopyFromParent,
                                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        w->m_gc = XCreateGC(w->m_dpy, w->m_window, 0, nullptr);
        w->m_width = width;
        w->m_height = height;
        if (covering) {
            XMapRaised(w->m_dpy, w->m_window);
            XSync(w->m_dpy, False);
            w->paint(false);
        }
        return w;
    }
    ~FlashWindow() {
        if (m_dpy) {
            XFreeGC(m_dpy, m_gc);
            XDestroyWindow(m_dpy, m_window);
            XCloseDisplay(m_dpy);
        }
    }
    void paint(bool white) {
        if (!m_covering) {
            if (white)
                XMapRaised(m_dpy, m_window);
            else
                XUnmapWindow(m_dpy, m_window);
            XSync(m_dpy, False);
        }
        if (m_covering || white) {
            XSetForeground(m_dpy, m_gc, white ? WhitePixel(m_dpy, 0) : BlackPixel(m_dpy, 0));
            XFillRectangle(m_dpy, m_window, m_gc, 0, 0, m_width, m_height);
            XSync(m_dpy, False);
        }
    }

private:
    FlashWindow() = default;
    ::Display* m_dpy = nullptr;
    Window m_window = 0;
    GC m_gc{};
    int m_width = 0, m_height = 0;
    bool m_covering = true;
};

// pacat playing raw 48 kHz mono into the sink from a FIFO, kept nearly empty so what is written
// is heard within a few tens of milliseconds.
class ToneStream {
public:
    // PULSE_SERVER (set by PulseServer) names the server.
    static std::unique_ptr<ToneStream> start(std::filesystem::path const& fifo) {
        std::unique_ptr<ToneStream> t(new ToneStream());
        std::error_code ec;
        std::filesystem::remove(fifo, ec);
        if (::mkfifo(fifo.c_str(), 0600) != 0) return nullptr;
        t->m_pid = ::fork();
        if (t->m_pid == 0) {
            int in = ::open(fifo.c_str(), O_RDONLY);
            if (in < 0) ::_exit(126);
            ::dup2(in, 0);
            ::execlp("pacat", "pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                     "--latency-msec=10", "--device=test_sink", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        t->m_fd = ::open(fifo.c_str(), O_WRONLY);
        if (t->m_fd < 0) return nullptr;
        return t;
    }
    // Writes a chunk; silence is skipped while more than 20 ms wait in the FIFO. Answers how
    // many ms waited in the FIFO ahead of it.
    double write(std::vector<std::int16_t> const& chunk, bool silent) {
        int queued = 0;
        if (::ioctl(m_fd, FIONREAD, &queued) != 0) queued = 0;
        if (queued < m_left) m_taken += m_left - queued;
        m_left = queued;
        if (silent && queued > 48000 / 50 * 2) return queued / 96.0;
        if (::write(m_fd, chunk.data(), chunk.size() * sizeof(std::int16_t)) > 0)
            m_left += static_cast<int>(chunk.size() * sizeof(std::int16_t));
        return queued / 96.0;
    }
    // Whether pacat has taken 100 ms of sound out of the FIFO: it reads a first buffer as soon
    // as its stream is ready, but the rest only as the sink plays it, which on a loaded machine
    // can be a second after the start; sound written before then waits and is heard late.
    bool playing() const { return m_taken >= 48000 / 10 * 2; }
    // Closes the FIFO: pacat plays what it holds and ends.
    ~ToneStream() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

private:
    ToneStream() = default;
    pid_t m_pid = -1;
    int m_fd = -1;
    int m_left = 0;   // bytes in the FIFO after the last write
    int m_taken = 0;  // bytes pacat has read
};

struct StimulusStep {
    int at_ms;  // from the stimulus's start
    // Resume: the sink runs and a tone stream plays into it (the pipe source is fed);
    // Suspend: the sink is suspended and the pipe pauses; Beep: a flash and a beep; End.
    enum What { Resume, Suspend, Beep, End } what;
};

// When a beep began: its first chunk written behind `queued_ms` of sound still waiting in pacat's
// FIFO, and the flash painted at `at_ns` (CLOCK_MONOTONIC), once that sound had gone ahead.
struct BeepMark {
    std::int64_t at_ns;
    double queued_ms;
};

inline std::int64_t stimulus_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs `steps` (in time order; the sink starts suspended or not as the caller left it, and the
// stream plays from the first Resume) until End. The pipe source's FIFO (22050 Hz mono) is fed
// with the same beeps while the stream plays.
inline Result<std::vector<BeepMark>> play_flashes_and_beeps(PulseServer& pulse, FlashWindow& window, std::vector<StimulusStep> const& steps,
                                           std::filesystem::path const& dir) {
    constexpr int kRate = 48000, kChunk = 480, kMicRate = 22050;
    std::vector<std::int16_t> silence(kChunk, 0), tone(kChunk);
    for (int i = 0; i < kChunk; ++i) tone[i] = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * i / kRate));
    int const mic = ::open(pulse.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (mic < 0) return fail("cannot open the pipe source's FIFO");
    std::int64_t mic_written = 0;
    auto write_mic = [&](int tick, bool beep) {
        std::int64_t const upto = static_cast<std::int64_t>(tick + 1) * kMicRate / 100;
        std::vector<std::int16_t> chunk;
        for (; mic_written < upto; ++mic_written)
            chunk.push_back(beep ? static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * mic_written / kMicRate))
                                 : 0);
        (void)!::write(mic, chunk.data(), chunk.size() * sizeof(std::int16_t));
    };
    std::unique_ptr<ToneStream> stream;
    Result<void> result;
    std::vector<BeepMark> marks;
    std::int64_t const t0 = stimulus_now_ns();
    std::size_t next = 0;
    int beep_left = 0, last_beep_ms = -1000;
    for (int tick = 0; next < steps.size() && result; ++tick) {
        std::int64_t const at = t0 + static_cast<std::int64_t>(tick) * 10000000;
        while (stimulus_now_ns() < at) std::this_thread::sleep_for(std::chrono::microseconds(500));
        int const ms = tick * 10;
        while (result && next < steps.size() && steps[next].at_ms <= ms) {
            // A beep waits until the tone stream plays: written before, it would be heard
            // whenever pacat got going, far from its flash (at most 5 s). One held back keeps
            // the next half a second away, so the two are still told apart.
            if (steps[next].what == StimulusStep::Beep && stream && !stream->playing()) {
                if (ms - steps[next].at_ms > 5000) result = fail("pacat did not play within 5 s");
                break;
            }
            if (steps[next].what == StimulusStep::Beep && ms - last_beep_ms < 500) break;
            switch (steps[next].what) {
                case StimulusStep::Resume:
                    result = pulse.pactl_ok({"suspend-sink", "test_sink", "0"});
                    stream = ToneStream::start(dir / "tone.fifo");
                    if (!stream) result = fail("pacat did not start");
                    break;
                case StimulusStep::Suspend:
                    stream.reset();
                    result = pulse.pactl_ok({"suspend-sink", "test_sink", "1"});
                    break;
                case StimulusStep::Beep:
                    beep_left = 10;
                    last_beep_ms = ms;
                    break;
                case StimulusStep::End: break;
            }
            ++next;
        }
        double queued = 0;
        if (stream) queued = stream->write(beep_left > 0 ? tone : silence, beep_left == 0);
        if (beep_left == 10) {
            // The beep leaves the FIFO for the player once the sound ahead of it has: the flash
            // shows then, so the stimulus's own queue does not part the two.
            std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                          std::chrono::microseconds(static_cast<std::int64_t>(queued * 1000)));
            window.paint(true);
            marks.push_back({stimulus_now_ns(), queued});
        }
        if (stream)
            write_mic(tick, beep_left > 0);
        else
            mic_written = static_cast<std::int64_t>(tick + 1) * kMicRate / 100;  // the pipe pauses
        if (beep_left > 0 && --beep_left == 0) window.paint(false);
    }
    stream.reset();
    ::close(mic);
    if (!result) return std::unexpected(result.error());
    return marks;
}

}  // namespace platform::capture::testing
