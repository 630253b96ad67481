// Audio capture against a private PulseAudio server: its sources, the sine source, the default
// sink's monitor, espeak-ng speech through a pipe source, suspension and an unloaded source.
#include "platform/capture/audio_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/audio/testing/tone.h"
#include "platform/audio/wav_reader.h"
#include "platform/capture/screen_clock.h"
#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/temp_dir.h"

namespace platform::capture {
namespace {

using testing::PulseServer;

double frequency(std::vector<float> const& s, int channels, double rate) {
    return platform::audio::testing::tone_frequency(s, channels, rate, 0.05f);
}

struct Recorded {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<std::int64_t> first_ns;
    std::vector<std::size_t> block_starts;  // each block's first frame
    std::vector<std::pair<AudioCaptureState, std::string>> states;

    AudioCaptureCallbacks callbacks() {
        return {[this](AudioBlock const& b) {
                    std::lock_guard lock(mutex);
                    block_starts.push_back(samples.size() / b.channels);
                    samples.insert(samples.end(), b.samples.begin(), b.samples.end());
                    first_ns.push_back(b.first_sample_monotonic_ns);
                },
                [this](AudioCaptureState s, std::string const& d) {
                    std::lock_guard lock(mutex);
                    states.emplace_back(s, d);
                }};
    }
    bool has_state(AudioCaptureState s) {
        std::lock_guard lock(mutex);
        for (auto& [st, d] : states)
            if (st == s) return true;
        return false;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

struct AudioCaptureMedia : ::testing::Test {
    fs::TempDir dir = *fs::TempDir::create("audio-capture");
    std::unique_ptr<PulseServer> pulse;
    void SetUp() override {
        auto s = PulseServer::start(dir.path());
        ASSERT_TRUE(s) << s.error();
        pulse = std::move(*s);
    }
};

TEST_F(AudioCaptureMedia, SourcesListedWithDefaultAndMonitors) {
    auto sources = list_audio_sources();
    ASSERT_TRUE(sources) << sources.error();
    int defaults = 0;
    bool sine = false, speech = false, monitor = false;
    for (auto const& s : *sources) {
        defaults += s.is_default;
        if (s.id == "test_sine") sine = s.is_default && !s.is_monitor;
        if (s.id == "test_speech") speech = !s.is_default && !s.is_monitor;
        if (s.id == "test_sink.monitor") monitor = s.is_monitor;
    }
    EXPECT_EQ(defaults, 1);
    EXPECT_TRUE(sine);
    EXPECT_TRUE(speech);
    EXPECT_TRUE(monitor);
    EXPECT_EQ(*default_sink_monitor(), "test_sink.monitor");
    EXPECT_EQ(open_pulse_audio_capture({.source = std::string("nope")}).error(), "audio source not found: nope");
}

TEST_F(AudioCaptureMedia, SineSourceStampedNearNow) {
    auto cap = open_pulse_audio_capture({});
    ASSERT_TRUE(cap) << cap.error();
    Recorded rec;
    std::int64_t const before = monotonic_ns();
    ASSERT_TRUE((*cap)->start(rec.callbacks()));
    ASSERT_TRUE(testing::wait_until([&] { return rec.size() >= 48000; }));
    (*cap)->stop();
    EXPECT_NEAR(frequency(rec.samples, 1, 48000), 880.0, 2.0);
    ASSERT_FALSE(rec.first_ns.empty());
    // The first sample was taken after we asked and not long before the first block arrived.
    EXPECT_GT(rec.first_ns.front(), before - 200000000);
    EXPECT_LT(rec.first_ns.front(), before + 500000000);
    for (std::size_t i = 1; i < rec.first_ns.size(); ++i) EXPECT_GT(rec.first_ns[i], rec.first_ns[i - 1]);
    ASSERT_FALSE(rec.states.empty());
    EXPECT_EQ(rec.states.front().first, AudioCaptureState::Running);
    EXPECT_EQ(rec.states.back().first, AudioCaptureState::Stopped);
}

TEST_F(AudioCaptureMedia, SystemAudioHearsAToneIntoTheSink) {
    auto cap = open_pulse_audio_capture({.system_audio = true, .channels = 2});
    ASSERT_TRUE(cap) << cap.error();
    Recorded rec;
    ASSERT_TRUE((*cap)->start(rec.callbacks()));
    auto tone = (dir.path() / "tone.wav").string();
    auto made = process::run({"sox", {"-n", "-r", "48000", "-c", "2", tone, "synth", "1", "sine", "440", "vol", "0.5"}});
    ASSERT_TRUE(made && made->success());
    ASSERT_TRUE(pulse->play(tone));
    (*cap)->stop();
    std::vector<float> loud;
    for (std::size_t i = 0; i + 1 < rec.samples.size(); i += 2)
        if (std::fabs(rec.samples[i]) > 0.01f || !loud.empty()) loud.push_back(rec.samples[i]);
    ASSERT_GT(loud.size(), 24000u);
    loud.resize(24000);
    EXPECT_NEAR(frequency(loud, 1, 48000), 440.0, 3.0);
}

TEST_F(AudioCaptureMedia, PipeSourceCarriesEspeakSpeech) {
    auto wav = (dir.path() / "speech.wav").string();
    auto made = process::run({"espeak-ng", {"-w", wav, "the microphone hears this sentence"}});
    ASSERT_TRUE(made && made->success());
    auto speech = audio::read_wav_file(wav);
    ASSERT_TRUE(speech) << speech.error();
    ASSERT_EQ(speech->format.sample_rate_hz, 22050u);
    std::vector<std::int16_t> pcm;
    for (float v : speech->samples) pcm.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));

    auto cap = open_pulse_audio_capture({.source = std::string("test_speech"), .sample_rate_hz = 22050});
    ASSERT_TRUE(cap) << cap.error();
    Recorded rec;
    ASSERT_TRUE((*cap)->start(rec.callbacks()));
    pulse->feed_speech(pcm);
    std::size_t const want = pcm.size() + 22050 / 2;
    ASSERT_TRUE(testing::wait_until([&] { return rec.size() >= want; }, std::chrono::seconds(15)));
    (*cap)->stop();
    pulse->stop_feeding();
    // Normalised correlation of the speech with the recording at its best lag.
    double best = 0;
    std::size_t const n = std::min<std::size_t>(speech->samples.size(), 22050);
    for (std::size_t lag = 0; lag + n < rec.samples.size() && lag < 22050; lag += 1) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < n; i += 2) {
            double a = speech->samples[i], b = rec.samples[i + lag];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        best = std::max(best, xy / std::sqrt(xx * yy + 1e-30));
    }
    EXPECT_GT(best, 0.95);
}

// A pipe source that pauses delivers nothing meanwhile, and the stream's latency report then
// runs hundreds of ms high: a click written after the pause is stamped when it was written, not
// that much earlier. Its samples come in 10 ms chunks at the clock's pace, as a microphone's would.
TEST_F(AudioCaptureMedia, PipeSourceStampedByArrivalAfterAPause) {
    auto cap = open_pulse_audio_capture({.source = std::string("test_speech")});
    ASSERT_TRUE(cap) << cap.error();
    Recorded rec;
    ASSERT_TRUE((*cap)->start(rec.callbacks()));
    ASSERT_TRUE(testing::wait_until([&] { return rec.has_state(AudioCaptureState::Running); }));
    int const fifo = ::open(pulse->fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    std::vector<std::int16_t> quiet(221, 0), loud(221, 12000);
    std::vector<std::int64_t> clicks;  // when each loud chunk went into the pipe
    std::int64_t const t0 = monotonic_ns();
    for (int tick = 0; tick < 250; ++tick) {
        while (monotonic_ns() < t0 + std::int64_t(tick) * 10000000) std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (tick >= 100 && tick < 150) continue;  // the pause
        bool const click = tick == 50 || tick == 160 || tick == 220;
        if (click) clicks.push_back(monotonic_ns());
        auto const& chunk = click ? loud : quiet;
        ASSERT_EQ(::write(fifo, chunk.data(), chunk.size() * 2), static_cast<ssize_t>(chunk.size() * 2));
    }
    ::close(fifo);
    ASSERT_TRUE(testing::wait_until([&] { return rec.size() >= 200 * 480; }));
    (*cap)->stop();
    // Each block's stamp runs on from its first sample at 48 kHz (the server resamples).
    std::vector<std::int64_t> onsets;
    {
        std::lock_guard lock(rec.mutex);
        std::size_t at = 0, block = 0;
        bool was_loud = false;
        for (std::size_t i = 0; i < rec.samples.size(); ++i) {
            while (block + 1 < rec.block_starts.size() && rec.block_starts[block + 1] <= i) ++block;
            at = i - rec.block_starts[block];
            bool const now = std::fabs(rec.samples[i]) > 0.2f;
            if (now && !was_loud) onsets.push_back(rec.first_ns[block] + static_cast<std::int64_t>(at) * 1000000000 / 48000);
            was_loud = now;
        }
    }
    ASSERT_EQ(onsets.size(), clicks.size());
    // A chunk holds the 10 ms before its write: its first sample was taken 10 ms before.
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        std::printf("click %zu stamped %+.1f ms from its write\n", i, (onsets[i] - clicks[i]) / 1e6);
        EXPECT_NEAR((onsets[i] - clicks[i]) / 1e6, -10.0, 5.0) << "click " << i;
    }
}

// A server that has stopped answering (SIGSTOP) is named after a bounded wait, in the listing
// and in opening a capture alike.
TEST_F(AudioCaptureMedia, AServerThatDoesNotAnswerIsNamed) {
    ASSERT_TRUE(pulse->pause());
    auto sources = list_audio_sources();
    auto cap = open_pulse_audio_capture({.system_audio = true});
    ASSERT_TRUE(pulse->resume());
    std::string const expected =
        fmt::format("the sound server (PulseAudio at {}) did not answer within 5 s", std::getenv("PULSE_SERVER"));
    ASSERT_FALSE(sources);
    EXPECT_EQ(sources.error(), expected);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error(), expected);
    EXPECT_TRUE(list_audio_sources());
}

TEST_F(AudioCaptureMedia, SuspensionAndAnUnloadedSourceAreReported) {
    ASSERT_TRUE(pulse->pactl({"load-module", "module-sine-source", "source_name=extra", "frequency=440"}));
    auto cap = open_pulse_audio_capture({.source = std::string("extra")});
    ASSERT_TRUE(cap) << cap.error();
    Recorded rec;
    ASSERT_TRUE((*cap)->start(rec.callbacks()));
    ASSERT_TRUE(testing::wait_until([&] { return rec.has_state(AudioCaptureState::Running); }));
    ASSERT_TRUE(pulse->pactl({"suspend-source", "extra", "1"}));
    EXPECT_TRUE(testing::wait_until([&] { return rec.has_state(AudioCaptureState::Suspended); }));
    ASSERT_TRUE(pulse->pactl({"suspend-source", "extra", "0"}));
    EXPECT_TRUE(testing::wait_until([&] { return rec.has_state(AudioCaptureState::Resumed); }));
    ASSERT_TRUE(pulse->unload_source("extra"));
    EXPECT_TRUE(testing::wait_until([&] { return rec.has_state(AudioCaptureState::Failed); }));
    (*cap)->stop();
}

TEST(AudioCapture, SyntheticSineIsPacedAndStamped) {
    auto cap = make_synthetic_audio_capture({.frequency_hz = 880, .sample_rate_hz = 48000});
    Recorded rec;
    ASSERT_TRUE(cap->start(rec.callbacks()));
    ASSERT_TRUE(testing::wait_until([&] { return rec.size() >= 24000; }));
    cap->stop();
    EXPECT_NEAR(frequency(rec.samples, 1, 48000), 880.0, 1.0);
    ASSERT_GE(rec.first_ns.size(), 2u);
    EXPECT_EQ(rec.first_ns[1] - rec.first_ns[0], 10000000);
}

}  // namespace
}  // namespace platform::capture
