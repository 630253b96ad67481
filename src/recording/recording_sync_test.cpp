// Picture and sound of a recording stay lined up when the sound server loses samples: a private
// Xvfb and PulseAudio, a window flashing white while a beep is played into the sink and written
// into the pipe source that is the microphone; the sink suspended when the recording starts and
// again for half a second in the middle, the pipe pausing as long. Flashes and
// beeps are found with ffmpeg in the files as written, the microphone file placed by its
// `offsetMs`; this project's own decoder must find the beeps where ffmpeg does.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "platform/capture/screen_clock.h"
#include "platform/capture/testing/capture_peers.h"
#include "platform/capture/testing/flash_and_beep.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/media/audio_decode.h"
#include "platform/process/process.h"
#include "src/recording/recording_records.h"
#include "src/recording/screen_recording.h"
#include "src/recording/testing/recording_peers.h"
#include "src/recording/testing/sync_probe.h"

namespace fendra::recording {
namespace {

using platform::capture::testing::wait_until;

using platform::capture::testing::FlashWindow;
using testing::ffmpeg_audio;
using testing::flash_onsets;
using testing::sound_onsets;

constexpr int kRate = 48000;

std::int64_t now_ns() { return platform::capture::monotonic_ns(); }

// Every flash has a beep within 40 ms, and every beep a flash. The distances go into the log,
// so a margin that shrinks shows before it is gone.
void expect_lined_up(std::vector<double> const& flashes, std::vector<double> const& beeps, double shift_s,
                     char const* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(beeps.size(), flashes.size()) << ::testing::PrintToString(beeps) << " vs "
                                            << ::testing::PrintToString(flashes);
    std::string ms;
    for (double d : testing::beep_offsets(flashes, beeps, shift_s)) ms += fmt::format(" {:+.1f}", d * 1000);
    std::printf("%s: beep - flash (ms):%s\n", what, ms.c_str());
    for (std::size_t i = 0; i < beeps.size(); ++i)
        EXPECT_NEAR(beeps[i] + shift_s, flashes[i], 0.040) << "beep " << i;
}

struct RecordingSyncGui : testing::DesktopTest<320, 240, ::testing::TestWithParam<bool>> {
    ScreenRecordingHost host;

    void SetUp() override {
        DesktopTest::SetUp();
        if (HasFatalFailure()) return;
        host.recordings_root = dir.path() / "recordings";
        ::setenv("FENDRA_SYNTHETIC_CAMERA", "1", 1);
    }
    void TearDown() override {
        (void)stop_screen_recording(host);
        ::unsetenv("FENDRA_SYNTHETIC_CAMERA");
    }
};

TEST_P(RecordingSyncGui, BeepsStayWithTheirFlashesWhenTheServerLosesSamples) {
    bool const camera = GetParam();
    auto window = FlashWindow::open(320, 240);
    ASSERT_TRUE(window);
    // The sink is suspended as the recording starts: system audio and microphone begin late.
    ASSERT_TRUE(pulse->pactl_ok({"suspend-sink", "test_sink", "1"}));
    ScreenRecordingStartOptions options;
    options.fps = 60;
    options.capture_system_audio = true;
    options.capture_microphone = true;
    options.microphone_device_id = "test_speech";
    options.capture_camera = camera;
    options.camera_device_id = camera ? std::optional<std::string>("synthetic-camera") : std::nullopt;
    auto started = start_screen_recording(host, options);
    ASSERT_TRUE(started) << started.error();
    std::filesystem::path const folder = (*started)["folder"].get<std::string>();
    std::string const movie = (*started)["path"];
    auto offsets = [&] {
        auto text = platform::fs::read_file(folder / "recording-offsets.v1.json");
        return text ? Json::parse(*text, nullptr, false) : Json();
    };
    ASSERT_TRUE(wait_until([&] { return offsets()["screen"]["firstFrameMonotonicMs"].is_number(); },
                           std::chrono::seconds(30)));

    // The stimulus: a beep of 100 ms with a flash every second, none near the suspensions.
    using Step = platform::capture::testing::StimulusStep;
    std::vector<Step> const steps = {{1300, Step::Resume}, {2000, Step::Beep},    {3000, Step::Beep},
                                     {4000, Step::Beep},   {4500, Step::Suspend}, {5000, Step::Resume},
                                     {5700, Step::Beep},   {6700, Step::Beep},    {7700, Step::Beep},
                                     {8300, Step::End}};
    auto played = platform::capture::testing::play_flashes_and_beeps(*pulse, *window, steps, dir.path());
    ASSERT_TRUE(played) << played.error();
    auto stopped = stop_screen_recording(host);
    ASSERT_TRUE(stopped) << stopped.error();

    Json const o = offsets();
    ASSERT_TRUE(o["complete"].get<bool>());
    auto const flashes = flash_onsets(movie);
    ASSERT_EQ(flashes.size(), 6u) << ::testing::PrintToString(flashes);
    // Where a distance comes from, on the clock: how long after its painting each flash is in
    // the movie (up to a frame period later), and each beep (the painting waited for the sound
    // queued ahead of the beep in pacat's FIFO; pacat's buffers and the sink's remain, about
    // 20 ms, and nothing for the pipe source).
    double const first_frame_ms = o["screen"]["firstFrameMonotonicMs"].get<double>();
    auto delays = [&](std::vector<double> const& at_s, double shift_s) {
        std::string out;
        for (std::size_t i = 0; i < at_s.size() && i < played->size(); ++i)
            out += fmt::format(" {:+.1f}", first_frame_ms + (at_s[i] + shift_s) * 1000 - (*played)[i].at_ns / 1e6);
        return out;
    };
    std::string queued;
    for (auto const& m : *played) queued += fmt::format(" {:.1f}", m.queued_ms);
    std::printf("flash after its painting (ms):%s\nsound queued ahead of each beep (ms):%s\n", delays(flashes, 0).c_str(),
                queued.c_str());

    // System audio in the screen movie, as ffmpeg places it and as our own decoder reads it.
    auto const system = ffmpeg_audio(movie);
    std::printf("system audio beep after the painting (ms):%s\n", delays(sound_onsets(system, kRate), 0).c_str());
    expect_lined_up(flashes, sound_onsets(system, kRate), 0.0, "system audio (ffmpeg)");
    auto ours = platform::media::decode_audio(movie, {}, kRate, 1);
    ASSERT_TRUE(ours) << ours.error();
    expect_lined_up(flashes, sound_onsets(ours->samples, kRate), 0.0, "system audio (our decoder)");
    // Plain ffmpeg, which takes packets in order, agrees: the late track starts with silence.
    expect_lined_up(flashes, sound_onsets(ffmpeg_audio(movie, 0, false), kRate), 0.0,
                    "system audio (ffmpeg, packets in order)");

    // The microphone, in its own file or in the camera's movie, placed by its offset.
    char const* const key = camera ? "camera" : "microphone";
    ASSERT_TRUE(o[key]["offsetMs"].is_number()) << o.dump();
    std::string const side = (folder / o[key]["file"].get<std::string>()).string();
    double const shift = o[key]["offsetMs"].get<double>() / 1000.0;
    std::printf("%s beep after the painting (ms):%s\n", key, delays(sound_onsets(ffmpeg_audio(side), kRate), shift).c_str());
    expect_lined_up(flashes, sound_onsets(ffmpeg_audio(side), kRate), shift, key);
    auto side_ours = platform::media::decode_audio(side, {}, kRate, 1);
    ASSERT_TRUE(side_ours) << side_ours.error();
    expect_lined_up(flashes, sound_onsets(side_ours->samples, kRate), shift, "side file (our decoder)");

    // The losses were seen and filled, and the counts say so.
    auto diagnostics = platform::fs::read_file(folder / "recording-avfoundation-diagnostics.v1.json");
    ASSERT_TRUE(diagnostics);
    Json const d = Json::parse(*diagnostics);
    EXPECT_GT(d["audioPlacement"]["systemAudio"]["leadingSilenceSamples"].get<std::int64_t>(), kRate);
    EXPECT_GT(d["audioPlacement"]["systemAudio"]["filledSamples"].get<std::int64_t>(), kRate / 4);
    EXPECT_GT(d["audioPlacement"][key]["filledSamples"].get<std::int64_t>(), kRate / 4);
}

INSTANTIATE_TEST_SUITE_P(All, RecordingSyncGui, ::testing::Values(false, true),
                         [](auto const& i) { return i.param ? std::string("WithCamera") : std::string("Microphone"); });


// A core killed at three moments of a recording (before its first frame, 2 s and 8 s after it):
// the offsets file holds every time known by then, and the movie and the microphone file hold
// all but at most the last second.
using RecordingKillGui = testing::DesktopTest<320, 240, ::testing::TestWithParam<int>>;

double media_seconds(std::string const& file, char const* stream) {
    // The last packet's end as ffprobe reads the file as it stands.
    auto out = platform::process::run({"ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                                   "packet=pts_time,duration_time", "-of", "csv=p=0", file}});
    if (!out || !out->success()) return -1;
    double end = -1;
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        auto comma = line.find(',');
        if (comma == std::string::npos || line.empty()) continue;
        try {
            end = std::max(end, std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1)));
        } catch (...) {
        }
    }
    return end;
}

// What a preliminary offsets file says must hold together: a time is null until it is known, and
// an offset is its track's first sample less the first frame exactly when both are known.
void expect_consistent(Json const& o) {
    SCOPED_TRACE(o.dump());
    EXPECT_EQ(o["version"], 1);
    EXPECT_EQ(o["complete"], false);
    double const start_ms = o["recordingStartMonotonicMs"].get<double>();
    Json const& first_frame = o["screen"]["firstFrameMonotonicMs"];
    if (first_frame.is_number()) {
        EXPECT_GE(first_frame.get<double>(), start_ms);
    }
    for (char const* key : {"systemAudio", "microphone", "camera"}) {
        Json const& t = o[key];
        if (t.is_null()) continue;
        EXPECT_EQ(t["finished"], false) << key;
        if (t["firstPtsMs"].is_number()) {
            EXPECT_GE(t["firstPtsMs"].get<double>(), start_ms) << key;
        }
        if (t["firstPtsMs"].is_number() && first_frame.is_number()) {
            ASSERT_TRUE(t["offsetMs"].is_number()) << key;
            EXPECT_DOUBLE_EQ(t["offsetMs"].get<double>(), t["firstPtsMs"].get<double>() - first_frame.get<double>()) << key;
        } else {
            EXPECT_TRUE(t["offsetMs"].is_null()) << key;
        }
    }
}

TEST_P(RecordingKillGui, AKilledCoreLeavesWhatItKnewAndAllButTheLastSecond) {
    int const after_ms = GetParam();  // < 0: before the first frame
    auto const data = (dir.path() / "data").string();
    // Before the first frame: the sound server hangs, so the start waits in opening the system
    // audio, after the folder and the screen source are made and before the screen runs.
    if (after_ms < 0) {
        ASSERT_TRUE(pulse->pause());
    }
    double const asked_ms = static_cast<double>(now_ns()) / 1e6;
    std::uint64_t const asked_unix_ms = unix_ms_now();
    auto child = testing::spawn_core(
        R"({"cmd":"start_screen_recording","args":{"options":{"captureSystemAudio":true,"captureMicrophone":true}}})",
        data);
    ASSERT_TRUE(child) << child.error();
    auto const recordings = dir.path() / "data" / "recordings";
    std::filesystem::path folder;
    auto find_folder = [&] {
        std::error_code ec;
        for (auto const& e : std::filesystem::directory_iterator(recordings, ec)) folder = e.path();
        return !folder.empty();
    };
    auto offsets = [&] {
        auto text = platform::fs::read_file(folder / "recording-offsets.v1.json");
        return text ? Json::parse(*text, nullptr, false) : Json();
    };
    auto known = [](Json const& o) {
        return o.is_object() && o["screen"]["firstFrameMonotonicMs"].is_number() &&
               o["systemAudio"]["offsetMs"].is_number() && o["microphone"]["offsetMs"].is_number();
    };
    ASSERT_TRUE(wait_until(find_folder, std::chrono::seconds(60)));
    double first_frame_ms = 0;
    if (after_ms >= 0) {
        ASSERT_TRUE(wait_until([&] { return known(offsets()); }, std::chrono::seconds(60))) << offsets().dump();
        first_frame_ms = offsets()["screen"]["firstFrameMonotonicMs"].get<double>();
        ASSERT_TRUE(wait_until([&] { return static_cast<double>(now_ns()) / 1e6 >= first_frame_ms + after_ms; },
                               std::chrono::seconds(60)));
    } else {
        ASSERT_TRUE(wait_until([&] { return offsets().is_object(); }, std::chrono::seconds(60)));
    }
    testing::kill_core(*child, data);
    double const killed_ms = static_cast<double>(now_ns()) / 1e6;
    if (after_ms < 0) {
        ASSERT_TRUE(pulse->resume());
    }

    Json const o = offsets();
    ASSERT_TRUE(o.is_object()) << "the offsets file does not read whole";
    expect_consistent(o);
    if (HasFailure()) return;
    if (after_ms < 0) {
        // Known then: when the recording started and what its files are called; nothing else.
        double const start_ms = o["recordingStartMonotonicMs"].get<double>();
        EXPECT_GE(start_ms, asked_ms);
        EXPECT_LE(start_ms, killed_ms);
        std::uint64_t const start_unix_ms = o["recordingStartUnixMs"].get<std::uint64_t>();
        EXPECT_GE(start_unix_ms, asked_unix_ms);
        EXPECT_LE(start_unix_ms, unix_ms_now());
        std::string const movie = fmt::format("screen-{}.mov", start_unix_ms);
        EXPECT_EQ(o["screen"]["file"], movie);
        EXPECT_TRUE(o["screen"]["firstFrameMonotonicMs"].is_null());
        EXPECT_EQ(o["screen"]["frames"], 0);
        EXPECT_EQ(o["screen"]["durationMs"], 0);
        EXPECT_EQ(o["screen"]["width"], 320);
        EXPECT_EQ(o["screen"]["height"], 240);
        EXPECT_EQ(o["systemAudio"]["file"], movie);
        EXPECT_TRUE(o["systemAudio"]["firstPtsMs"].is_null());
        EXPECT_EQ(o["microphone"]["file"], fmt::format("user-inputs-{}.m4a", start_unix_ms));
        EXPECT_TRUE(o["microphone"]["firstPtsMs"].is_null());
        EXPECT_TRUE(o["camera"].is_null());
        // No frame was taken, so no movie was begun.
        EXPECT_FALSE(std::filesystem::exists(folder / movie));
        return;
    }
    ASSERT_TRUE(known(o)) << o.dump();
    EXPECT_TRUE(o["microphone"]["firstPtsMs"].is_number());
    EXPECT_TRUE(o["systemAudio"]["firstPtsMs"].is_number());
    double const recorded_s = (killed_ms - first_frame_ms) / 1000.0;
    std::string const movie = (folder / o["screen"]["file"].get<std::string>()).string();
    EXPECT_GE(media_seconds(movie, "v:0"), recorded_s - 1.0) << "recorded " << recorded_s << " s";
    EXPECT_GE(media_seconds(movie, "a:0"), recorded_s - 1.0) << "recorded " << recorded_s << " s";
    std::string const mic = (folder / o["microphone"]["file"].get<std::string>()).string();
    double const mic_s = (killed_ms - o["microphone"]["firstPtsMs"].get<double>()) / 1000.0;
    EXPECT_GE(media_seconds(mic, "a:0"), mic_s - 1.0) << "recorded " << mic_s << " s";
}

INSTANTIATE_TEST_SUITE_P(All, RecordingKillGui, ::testing::Values(-1, 2000, 8000), [](auto const& i) {
    return i.param < 0 ? std::string("BeforeTheFirstFrame") : fmt::format("After{}Ms", i.param);
});

// A start against a sound server that has stopped answering (SIGSTOP) fails after a bounded
// wait, naming the server, and leaves no folder behind; once the server answers again a start
// records.
using RecordingHungServerGui = testing::DesktopTest<320, 240>;

TEST_F(RecordingHungServerGui, AStartAgainstAHungSoundServerFailsNamingIt) {
    ScreenRecordingHost host;
    host.recordings_root = dir.path() / "recordings";
    ScreenRecordingStartOptions options;
    options.capture_system_audio = true;
    options.capture_microphone = true;
    ASSERT_TRUE(pulse->pause());
    auto started = start_screen_recording(host, options);
    ASSERT_TRUE(pulse->resume());
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("the sound server (PulseAudio at unix:"), std::string::npos) << started.error();
    EXPECT_NE(started.error().find("did not answer within 5 s"), std::string::npos) << started.error();
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(host.recordings_root, ec) || !std::filesystem::exists(host.recordings_root));
    auto again = start_screen_recording(host, options);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(stop_screen_recording(host));
}

}  // namespace
}  // namespace fendra::recording
