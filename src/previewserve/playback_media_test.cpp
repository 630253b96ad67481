// Real peers: a private PulseAudio daemon with a null sink plays the engine's output, parec
// records the sink's monitor, and the recording is compared with the offline render of the same
// graph; exports are measured by ffprobe.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/process/process.h"
#include "src/previewserve/audio/audio_export.h"
#include "src/previewserve/audio/graph_audio.h"
#include "src/previewserve/preview_test_surface.h"

namespace fendra::previewserve {
namespace {

using testing::eventually;
using testing::PreviewSurface;

std::string run_ok(std::string program, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    auto out = platform::process::run({program, std::move(args), std::nullopt, std::move(env)});
    EXPECT_TRUE(out && out->success()) << program << ": " << (out ? out->stderr_bytes : out.error());
    return out ? out->stdout_bytes : "";
}

// Tones and espeak-ng speech placed at offsets, with speeds and volumes.
struct Fixture {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("playback-media");
    std::string tone440, tone660, speech;
    PreviewServeGraphV1 graph;
    Fixture() {
        tone440 = (dir.path() / "tone440.wav").string();
        tone660 = (dir.path() / "tone660.m4a").string();
        speech = (dir.path() / "speech.wav").string();
        run_ok("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3",
                          tone440});
        run_ok("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=3",
                          "-c:a", "aac", tone660});
        run_ok("espeak-ng", {"-w", speech, "preview audio plays the edit"});
        graph.audio_tracks.push_back({"a",
                                      false,
                                      {{tone440, 0, 1500, 0, 1.0f, 0.5f},
                                       {speech, 1000, 2600, 200, 1.25f, 0.8f}}});
        graph.audio_tracks.push_back({"b", false, {{tone660, 2000, 3000, 500, 0.8f, 0.3f}}});
        graph.audio_tracks.push_back({"muted", true, {{tone440, 0, 3200, 0, 1.0f, 1.0f}}});
    }
};

struct Correlation {
    long lag = 0;
    double coefficient = 0;
};

// Where `reference` (channel 0) lies in `recording`, found from the first audible sample and
// refined by cross-correlation, and the normalised correlation at that lag.
Correlation locate(std::vector<float> const& recording, std::vector<float> const& reference) {
    std::size_t n_rec = recording.size() / 2, n_ref = reference.size() / 2;
    std::size_t onset = 0;
    while (onset < n_rec && std::fabs(recording[onset * 2]) < 0.02f) ++onset;
    Correlation best{0, -2};
    for (long lag = static_cast<long>(onset) - 600; lag <= static_cast<long>(onset) + 600; ++lag) {
        if (lag < 0) continue;
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < n_ref && i + lag < n_rec; i += 3) {
            double x = reference[i * 2], y = recording[(i + lag) * 2];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        double c = xy / std::sqrt(xx * yy + 1e-30);
        if (c > best.coefficient) best = {lag, c};
    }
    return best;
}

TEST(PreviewPlaybackMedia, NullSinkRecordingMatchesTheOfflineRender) {
    Fixture fx;
    // A private PulseAudio server with a float null sink at the engine's format.
    auto runtime = fx.dir.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::vector<std::pair<std::string, std::string>> env = {{"XDG_RUNTIME_DIR", runtime.string()},
                                                            {"HOME", fx.dir.path().string()}};
    run_ok("pulseaudio",
           {"--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit=yes", "-n",
            "--load=module-native-protocol-unix",
            "--load=module-null-sink sink_name=preview_sink rate=48000 channels=2 format=float32le"},
           env);
    struct StopDaemon {
        std::vector<std::pair<std::string, std::string>> env;
        ~StopDaemon() { platform::process::run({"pulseaudio", {"--kill"}, std::nullopt, env}); }
    } stop{env};
    std::string server = "unix:" + (runtime / "pulse" / "native").string();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtime / "pulse" / "native"); }));
    ::setenv("PULSE_SERVER", server.c_str(), 1);

    platform::audio::PulseOutputConfig config;
    config.sink = "preview_sink";
    PreviewSurface s(platform::audio::pulse_audio_output_factory(config), std::chrono::milliseconds(33));
    auto id = s.ok("previewserve_create_session", {{"kind", "main"}})["id"].get<std::string>();
    s.ok("previewserve_set_foreground", {{"id", id}});
    s.ok("previewserve_set_graph", {{"sessionId", id}, {"graph", platform::json::to_json(fx.graph)}});
    ASSERT_TRUE(eventually([&] {
        return s.ok("previewserve_audio_is_ready_for_position", {{"sessionId", id}, {"positionMs", 2900}}).get<bool>();
    }));

    // Records the sink's monitor in-process; playback starts once the first block has arrived.
    // With each block the clock's frame is noted, to compare the clock with what was heard.
    auto playback = s.state->inner.with_lock([](PreviewServeInner& i) { return i.audio_engine->playback_state(); });
    struct ClockSample {
        std::size_t recorded_frames;
        std::uint64_t clock_frames;
        bool playing;
    };
    std::vector<ClockSample> clock_samples;
    std::atomic<bool> stop_recording{false}, recording_started{false};
    std::vector<float> recording;
    std::string record_error;
    std::thread recorder([&] {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 0, 0, 0, 480 * 8};
        int error = 0;
        pa_simple* rec = pa_simple_new(server.c_str(), "preview-test", PA_STREAM_RECORD, "preview_sink.monitor",
                                       "monitor", &spec, nullptr, &attr, &error);
        if (!rec) {
            record_error = pa_strerror(error);
            recording_started = true;
            return;
        }
        std::vector<float> block(480 * 2);
        while (!stop_recording) {
            if (pa_simple_read(rec, block.data(), block.size() * sizeof(float), &error) < 0) {
                record_error = pa_strerror(error);
                break;
            }
            recording.insert(recording.end(), block.begin(), block.end());
            clock_samples.push_back({recording.size() / 2, audio::clock_frames(*playback), playback->playing.load()});
            recording_started = true;
        }
        pa_simple_free(rec);
    });
    ASSERT_TRUE(eventually([&] { return recording_started.load(); }));

    auto from = s.mark();
    s.ok("previewserve_transport_play", {{"sessionId", id}, {"startMs", 0}});
    auto ended = s.wait_event(from, [](auto const& e) { return e.name == "previewserve:ended"; },
                              std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the queued tail reaches the sink
    stop_recording = true;
    recorder.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->second.payload, Json({{"sessionId", id}, {"positionMs", 3200}, {"durationMs", 3200}}));
    ASSERT_TRUE(record_error.empty()) << record_error;

    auto offline = audio::prepare_graph_audio_source(fx.graph, 3200, 48000, 2, nullptr);
    ASSERT_TRUE(offline) << offline.error();
    std::vector<float> reference;
    while (auto block = offline->next_block()) reference.insert(reference.end(), block->second.begin(), block->second.end());
    ASSERT_EQ(reference.size(), 3200u * 48 * 2);
    ASSERT_GT(recording.size(), reference.size());
    auto c = locate(recording, reference);
    if (char const* dump = std::getenv("PREVIEW_MEDIA_DUMP")) {
        std::ofstream(std::string(dump) + ".rec", std::ios::binary)
            .write(reinterpret_cast<char const*>(recording.data()), static_cast<long>(recording.size() * 4));
        std::ofstream(std::string(dump) + ".ref", std::ios::binary)
            .write(reinterpret_cast<char const*>(reference.data()), static_cast<long>(reference.size() * 4));
    }
    EXPECT_GT(c.coefficient, 0.99) << "lag " << c.lag;
    // Each placed piece sounds at its offset: the speech (at 1 s) and the 660 Hz tone (at 2 s)
    // correlate on their own too.
    for (std::size_t from_ms : {1000u, 2000u}) {
        std::vector<float> part(reference.begin() + from_ms * 96, reference.begin() + (from_ms + 1000) * 96);
        std::vector<float> heard(recording.begin() + (c.lag + from_ms * 48) * 2,
                                 recording.begin() + (c.lag + (from_ms + 1000) * 48) * 2);
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < part.size(); i += 2) {
            xy += part[i] * heard[i];
            xx += part[i] * part[i];
            yy += heard[i] * heard[i];
        }
        EXPECT_GT(xy / std::sqrt(xx * yy), 0.99) << "at " << from_ms;
    }
    // The clock leads what the sink plays by no more than the engine's own queue (4 x 1024
    // frames, 85.3 ms): the server's buffer behind it (about 40 ms more) is accounted for. What
    // the monitor has recorded by a moment lags the sink by up to one record fragment (10 ms).
    std::vector<double> leads_ms;
    for (auto const& cs : clock_samples) {
        long heard = static_cast<long>(cs.recorded_frames) - c.lag;
        if (cs.playing && heard > 24000 && heard < 120000)
            leads_ms.push_back((static_cast<double>(cs.clock_frames) - static_cast<double>(heard)) / 48.0);
    }
    ASSERT_GT(leads_ms.size(), 50u);
    std::sort(leads_ms.begin(), leads_ms.end());
    double median = leads_ms[leads_ms.size() / 2];
    std::fprintf(stderr, "clock lead over the sink: median %.1f ms (min %.1f, max %.1f)\n", median, leads_ms.front(),
                 leads_ms.back());
    EXPECT_LE(median, 90.0);
    EXPECT_GE(median, -10.0);
    ::unsetenv("PULSE_SERVER");
}

TEST(GraphAudioExportMedia, WavAndM4aHaveTheFrameCountsFfprobeReports) {
    Fixture fx;
    auto wav = (fx.dir.path() / "out" / "graph.wav").string();
    ASSERT_TRUE(audio::export_graph_wav(fx.graph, wav, 48000, 2));
    auto probe = [&](std::string const& path) {
        return run_ok("ffprobe", {"-v", "error", "-select_streams", "a:0", "-count_packets", "-show_entries",
                                  "stream=codec_name,sample_rate,channels,duration,duration_ts", "-of", "csv=p=0", path});
    };
    // The file ends with the last audible segment (3000 ms; the muted track does not count).
    EXPECT_EQ(probe(wav), "pcm_s16le,48000,2,144000,3.000000\n");
    auto padded = (fx.dir.path() / "padded.wav").string();
    ASSERT_TRUE(audio::export_graph_wav_avfoundation(fx.graph, padded, 10000, 44100, 1, nullptr));
    EXPECT_EQ(probe(padded), "pcm_s16le,44100,1,441000,10.000000\n");
    auto m4a = (fx.dir.path() / "graph.m4a").string();
    ASSERT_TRUE(audio::rewrite_audio_file_to_m4a_avfoundation(wav, m4a, 48000, 2, 160, nullptr));
    auto m4a_probe = run_ok("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "stream=codec_name,sample_rate,channels,duration", "-of", "csv=p=0", m4a});
    EXPECT_EQ(m4a_probe, "aac,48000,2,3.000000\n");
    // A destination in a folder that does not exist fails instead of reporting success.
    auto bad = audio::rewrite_audio_file_to_m4a_avfoundation(wav, (fx.dir.path() / "no" / "x.m4a").string(), 48000,
                                                            2, 160, nullptr);
    EXPECT_FALSE(bad);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto cancelled = audio::rewrite_audio_file_to_m4a_avfoundation(wav, m4a, 48000, 2, 160, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
}

}  // namespace
}  // namespace fendra::previewserve
