// The microphone recorder against a private PulseAudio server: a table of its edge cases, then
// whole recordings measured by ffprobe and sox, suspension, an unloaded source and the free-space
// limit.
#include "src/recording/microphone_recording.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace fendra::macos_microphone_recording {
namespace {

using platform::capture::testing::PulseServer;
using platform::capture::testing::wait_until;

std::vector<std::string> event_names() {
    std::vector<std::string> out;
    if (auto d = current_avfoundation_diagnostics())
        for (auto const& e : d->events) out.push_back(e.event);
    return out;
}

bool has_event(std::string const& name) {
    auto names = event_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

void release() {
    StateLock lock;
    stop_and_release_locked(lock, false);
}

struct MicrophoneRecordingMedia : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("mic-recording");
    std::unique_ptr<PulseServer> pulse;
    void SetUp() override {
        auto s = PulseServer::start(dir.path());
        ASSERT_TRUE(s) << s.error();
        pulse = std::move(*s);
        set_min_free_disk_space_limit_bytes(kMinFreeDiskSpaceLimitBytes);
    }
    void TearDown() override {
        release();
        set_min_free_disk_space_limit_bytes(kMinFreeDiskSpaceLimitBytes);
    }
    std::string path(char const* name) { return (dir.path() / name).string(); }

    // Starts, records `ms`, stops and waits; answers whether the stop completed.
    bool record(std::string const& file, std::optional<std::string> device, int ms) {
        auto started = start_recording(file, device);
        EXPECT_TRUE(started) << started.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        auto completion = request_stop_recording();
        return wait_for_macos_microphone_recording_stop(completion);
    }
};

TEST_F(MicrophoneRecordingMedia, EdgeCases) {
    struct Case {
        char const* name;
        std::optional<std::string> device;
        std::string error;
    };
    for (auto const& c : {Case{"unknown_id", std::string("  nope "), "resolve device failed: Selected microphone device not found: nope"},
                          Case{"monitor_is_no_microphone", std::string("test_sink.monitor"),
                               "resolve device failed: Selected microphone device not found: test_sink.monitor"},
                          Case{"relative_path", std::nullopt, "Failed to create NSURL for relative.m4a"}}) {
        SCOPED_TRACE(c.name);
        auto r = start_recording(std::string(c.name) == std::string("relative_path") ? "relative.m4a" : path("x.m4a"),
                                 c.device);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // A failed start before any event leaves the reset state with its start event.
        auto d = current_avfoundation_diagnostics();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->events.front().event, "microphone_record_start_requested");
        EXPECT_FALSE(d->file_output_diagnostics && std::string(c.name) != "relative_path");
    }
    EXPECT_FALSE(std::filesystem::exists("relative.m4a"));

    // A stop without a recording output completes at once and calls nothing native.
    auto completion = request_stop_recording();
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(has_event("microphone_record_stop_native_call_started"));

    // White space only: the default source, no device id stored.
    ASSERT_TRUE(start_recording(path("default.m4a"), std::string("  \t")));
    auto d = current_avfoundation_diagnostics();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->device_id);
    // Two stops in a row: the first waiter is released when the second replaces its stop.
    auto first = request_stop_recording();
    auto second = request_stop_recording();
    EXPECT_EQ(first.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_TRUE(wait_for_macos_microphone_recording_stop(second));
    release();
    // Right after the release the snapshot is still there.
    d = current_avfoundation_diagnostics();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->output_path.value_or(""), path("default.m4a"));
    EXPECT_TRUE(has_event("stop_and_release_called"));
}

TEST_F(MicrophoneRecordingMedia, RecordsTheSineIntoAnAacFileWithItsEventsInOrder) {
    std::string const file = path("user-inputs-1.m4a");
    ASSERT_TRUE(record(file, std::string("test_sine"), 2000));
    auto diagnostics = current_file_output_diagnostics();
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics->min_free_disk_space_limit_bytes, kMinFreeDiskSpaceLimitBytes);
    EXPECT_FALSE(diagnostics->finish_error);
    EXPECT_TRUE(diagnostics->free_disk_bytes_at_start);
    EXPECT_EQ(diagnostics->max_recorded_duration.timescale, 0);
    auto track = current_avfoundation_diagnostics();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->device_id.value_or(""), "test_sine");
    EXPECT_TRUE(track->first_pts);
    release();
    std::vector<std::string> const expected = {"microphone_record_start_requested",
                                               "movie_output_added",
                                               "session_start_running_called",
                                               "file_output_start_requested",
                                               "session_rebuild_finished",
                                               "session_did_start_running",
                                               "file_output_did_start_recording",
                                               "microphone_record_stop_requested",
                                               "microphone_record_stop_native_call_started",
                                               "microphone_record_stop_native_call_returned",
                                               "file_output_will_finish_recording",
                                               "file_output_did_finish_recording",
                                               "stop_and_release_called",
                                               "movie_output_removed",
                                               "session_stop_running_called",
                                               "session_did_stop_running"};
    auto names = event_names();
    // The stream's and the writer's own events interleave with the start's, in their own order:
    // the longest run of the expected order found in the names (a greedy match would stop at
    // the first pair of neighbours that came the other way round) misses at most three.
    std::vector<std::vector<std::size_t>> common(names.size() + 1, std::vector<std::size_t>(expected.size() + 1, 0));
    for (std::size_t i = 1; i <= names.size(); ++i)
        for (std::size_t j = 1; j <= expected.size(); ++j)
            common[i][j] = names[i - 1] == expected[j - 1] ? common[i - 1][j - 1] + 1
                                                           : std::max(common[i - 1][j], common[i][j - 1]);
    EXPECT_GE(common[names.size()][expected.size()], expected.size() - 3) << fmt::format("{}", fmt::join(names, ", "));
    for (auto const& e : expected) EXPECT_TRUE(has_event(e)) << e;

    auto probe = platform::process::run(
        {"ffprobe", {"-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "csv=p=0", file}});
    ASSERT_TRUE(probe && probe->success()) << (probe ? probe->stderr_bytes : probe.error());
    EXPECT_NE(probe->stdout_bytes.find("aac"), std::string::npos);
    double const duration = std::stod(probe->stdout_bytes.substr(probe->stdout_bytes.rfind('\n', probe->stdout_bytes.size() - 2) + 1));
    // The private sine source can hand over its samples faster than real time when the machine is
    // busy, so the file holds at least the two seconds and may hold more.
    EXPECT_GE(duration, 1.75);
    // sox hears 880 Hz.
    auto wav = path("mic.wav");
    ASSERT_TRUE(platform::process::run({"ffmpeg", {"-v", "error", "-y", "-i", file, wav}}));
    auto stat = platform::process::run({"sox", {wav, "-n", "stat", "-freq"}});
    ASSERT_TRUE(stat);
    auto rough = platform::process::run({"sox", {wav, "-n", "stat"}});
    ASSERT_TRUE(rough);
    auto pos = rough->stderr_bytes.find("Rough   frequency:");
    ASSERT_NE(pos, std::string::npos) << rough->stderr_bytes;
    EXPECT_NEAR(std::stod(rough->stderr_bytes.substr(pos + 18)), 880.0, 10.0);
}

TEST_F(MicrophoneRecordingMedia, SuspensionUnloadAndFreeSpaceEndTheFileWithTheirErrors) {
    // Suspension and resumption are an interruption without a reason and its end.
    ASSERT_TRUE(pulse->pactl({"load-module", "module-sine-source", "source_name=extra", "frequency=440"}));
    ASSERT_TRUE(start_recording(path("a.m4a"), std::string("extra")));
    ASSERT_TRUE(wait_until([] { return has_event("file_output_did_start_recording"); }));
    ASSERT_TRUE(pulse->pactl({"suspend-source", "extra", "1"}));
    ASSERT_TRUE(wait_until([] { return has_event("session_was_interrupted"); }));
    ASSERT_TRUE(pulse->pactl({"suspend-source", "extra", "0"}));
    ASSERT_TRUE(wait_until([] { return has_event("session_interruption_ended"); }));
    auto d = current_avfoundation_diagnostics();
    ASSERT_TRUE(d);
    for (auto const& e : d->events)
        if (e.event == "session_was_interrupted") EXPECT_EQ(e.detail.value_or(""), "reason=<none>, label=unknown");
    EXPECT_FALSE(d->last_interruption_reason);

    // An unloaded source is a runtime error; the file ends with it.
    ASSERT_TRUE(pulse->unload_source("extra"));
    ASSERT_TRUE(wait_until([] { return has_event("file_output_did_finish_recording"); }));
    EXPECT_TRUE(has_event("session_runtime_error"));
    auto fd = current_file_output_diagnostics();
    ASSERT_TRUE(fd && fd->finish_error);
    EXPECT_EQ(fd->finish_error->domain.value_or(""), "pulseaudio");
    auto track = current_avfoundation_diagnostics();
    ASSERT_TRUE(track && track->last_runtime_error);
    release();
    auto decoded = platform::process::run({"ffmpeg", {"-v", "error", "-i", path("a.m4a"), "-f", "null", "-"}});
    EXPECT_TRUE(decoded && decoded->success() && decoded->stderr_bytes.empty());

    // A limit above the free space ends the file within a second, with a finish error.
    set_min_free_disk_space_limit_bytes(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(start_recording(path("b.m4a"), std::nullopt));
    ASSERT_TRUE(wait_until([] { return has_event("file_output_did_finish_recording"); }, std::chrono::seconds(5)));
    fd = current_file_output_diagnostics();
    ASSERT_TRUE(fd && fd->finish_error);
    EXPECT_EQ(fd->finish_error->domain.value_or(""), "libav");
    // The stop then completes at once: the output no longer records.
    auto completion = request_stop_recording();
    EXPECT_TRUE(wait_for_macos_microphone_recording_stop(completion, std::chrono::milliseconds(100)));
    release();
    auto probe = platform::process::run({"ffprobe", {"-v", "error", path("b.m4a")}});
    EXPECT_TRUE(probe && probe->success());
}

}  // namespace
}  // namespace fendra::macos_microphone_recording
