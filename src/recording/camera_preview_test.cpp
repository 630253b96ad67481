// The camera side recording with the synthetic camera and a private PulseAudio server's sine
// source, read back with ffprobe and ffmpeg.
#include "src/recording/camera_preview.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/capture/camera.h"
#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/recording/camera_file_output.h"
#include "src/recording/testing/movie_probe.h"

namespace fendra::macos_camera_preview {
namespace {

using platform::capture::testing::PulseServer;
using platform::capture::testing::wait_until;
using namespace std::chrono_literals;

using recording::testing::frame_codes;
using recording::testing::probe;

std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& e : current_avfoundation_diagnostics().events) out.push_back(e.event);
    return out;
}

struct CameraRecordingMedia : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("camera-recording");
    std::unique_ptr<PulseServer> pulse;
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> states;

    void SetUp() override {
        ::setenv("FENDRA_SYNTHETIC_CAMERA", "1", 1);
        auto p = PulseServer::start(dir.path());
        ASSERT_TRUE(p) << p.error();
        pulse = std::move(*p);
        set_event_sink([this](nlohmann::ordered_json payload) {
            std::lock_guard lock(mutex);
            states.push_back(std::move(payload));
        });
    }
    void TearDown() override {
        cleanup_macos_camera_recording("camera");
        set_event_sink(nullptr);
        ::unsetenv("FENDRA_SYNTHETIC_CAMERA");
    }
};

TEST_F(CameraRecordingMedia, RecordsCameraAndMicrophoneIntoAMovie) {
    auto const path = (dir.path() / "user-inputs-1.mov").string();
    auto started = start_recording("camera", path, platform::capture::kSyntheticCameraId, "test_sine");
    ASSERT_TRUE(started) << started.error();
    std::this_thread::sleep_for(2s);
    auto done = request_stop_recording("camera");
    ASSERT_TRUE(wait_for_camera_recording_stop(done));
    auto [written, dropped] = frame_counts();
    auto diagnostics = current_avfoundation_diagnostics();
    auto names = event_names();
    cleanup_macos_camera_recording("camera");

    auto info = probe(path);
    ASSERT_EQ(info["streams"].size(), 2u) << info.dump();
    auto const& video = info["streams"][0];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 1280);
    EXPECT_EQ(video["height"], 720);
    EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
    std::int64_t const frames = std::stoll(video["nb_read_frames"].get<std::string>());
    EXPECT_EQ(frames, written);
    EXPECT_GE(frames + dropped, 50);
    EXPECT_LE(frames + dropped, 75);
    auto codes = frame_codes(path, 1280, 720);
    ASSERT_EQ(static_cast<std::int64_t>(codes.size()), frames);
    for (std::size_t i = 1; i < codes.size(); ++i) EXPECT_GT(codes[i], codes[i - 1]) << i;

    auto position = [&](char const* name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    std::vector<char const*> const order = {"camera_record_start_requested", "session_rebuild_started",
                                            "movie_output_added",            "session_start_running_called",
                                            "session_rebuild_finished",      "audio_input_added",
                                            "file_output_start_requested",   "file_output_did_start_recording",
                                            "camera_record_stop_requested",  "camera_record_stop_native_call_started",
                                            "file_output_will_finish_recording", "file_output_did_finish_recording"};
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(position(order[i - 1]), position(order[i])) << order[i - 1] << " before " << order[i];
    EXPECT_NE(position("recording_preview_ready_wait_stopped"), static_cast<std::ptrdiff_t>(names.size()));
    EXPECT_EQ(diagnostics.output_path, path);
    EXPECT_EQ(diagnostics.audio_device_id, "test_sine");
    ASSERT_TRUE(diagnostics.file_output_diagnostics);
    EXPECT_EQ(diagnostics.file_output_diagnostics->min_free_disk_space_limit_bytes, kMinFreeDiskSpaceLimitBytes);
    EXPECT_FALSE(diagnostics.file_output_diagnostics->finish_error);
    EXPECT_TRUE(diagnostics.first_pts);

    // Ready once the file output started, then not ready at cleanup, with one generation.
    std::lock_guard lock(mutex);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["ready"], true);
    EXPECT_EQ(states[0]["source"], "recording");
    EXPECT_EQ(states[1]["ready"], false);
    EXPECT_EQ(states[0]["generation"], states[1]["generation"]);
}

TEST_F(CameraRecordingMedia, RefusedStartsSayWhy) {
    auto const path = (dir.path() / "user-inputs-2.mov").string();
    struct Case {
        std::string path;
        std::optional<std::string> camera, microphone;
        std::string error;
    };
    for (auto const& c : {Case{"relative.mov", std::nullopt, std::nullopt,
                               "camera recording output path is not absolute: relative.mov"},
                          Case{path, "nope", std::nullopt, "resolve_capture_device failed: Selected camera device not found: nope"},
                          Case{path, std::nullopt, "nope",
                               "resolve_audio_device failed: Selected microphone device not found: nope"}}) {
        auto started = start_recording("camera", c.path, c.camera, c.microphone);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
    }
    // The microphone failure left the camera session up, and nothing records.
    auto names = event_names();
    // The session's own start notice comes from its capture thread and may follow the failure.
    EXPECT_NE(std::find(names.begin(), names.end(), "camera_record_start_failed"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "session_rebuild_finished"), names.end());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CameraFileOutputMedia, FreeSpaceBelowTheLimitEndsTheFile) {
    auto dir = *platform::fs::TempDir::create("camera-output");
    recording::CameraFileOutput output(std::numeric_limits<std::int64_t>::max());
    std::promise<std::optional<recording::RecordingFinishError>> finished;
    auto result = finished.get_future();
    recording::CameraFileOutput::Delegate delegate;
    delegate.did_finish = [&](std::optional<recording::RecordingFinishError> const& e) { finished.set_value(e); };
    output.start_recording((dir.path() / "c.mov").string(), {.width = 64, .height = 48, .fps = 30}, delegate);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto error = result.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "libav");
    EXPECT_EQ(error->code, -28);
}

}  // namespace
}  // namespace fendra::macos_camera_preview
