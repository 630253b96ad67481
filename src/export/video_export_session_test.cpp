// The export session task on a small generated clip: a slowed compositor keeps the session
// running long enough for the watchdog to print the compositor's counters; cancel hooks that race
// the end of the task; the session settings table.
#include "src/export/video_export_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/media/testing/index_clip.h"
#include "platform/process/process.h"
#include "platform/runtime/row_pool.h"
#include "src/avf_build/compositor.h"

namespace fendra::media_export {
namespace {

namespace fs = std::filesystem;
using namespace platform::media;

// The real frame work, one frame at a time, each held back first.
class SlowCompositor final : public VideoCompositor {
public:
    explicit SlowCompositor(std::chrono::milliseconds delay) : m_delay(delay) {}
    void start_request(std::shared_ptr<CompositionRequest> request) override {
        platform::runtime::row_pool().post([request, d = m_delay, mutex = m_mutex] {
            std::lock_guard lock(*mutex);
            std::this_thread::sleep_for(d);
            avf_build::compose_request(*request);
        });
    }

private:
    std::chrono::milliseconds m_delay;
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
};

struct Clip {
    std::optional<platform::fs::TempDir> dir;
    std::shared_ptr<Composition const> composition;
};

Clip clip(double seconds) {
    Clip out;
    auto dir = platform::fs::TempDir::create("session-task");
    EXPECT_TRUE(dir);
    fs::path path = dir->path() / "clip.mp4";
    auto made = platform::process::run({.program = platform::media::testing::index_clip_script().string(),
                                        .args = {path.string(), "--size", "320x180", "--fps", "30", "--duration",
                                                 fmt::format("{}", seconds)}});
    EXPECT_TRUE(made && made->success());
    auto c = std::make_shared<Composition>();
    auto asset = *Asset::open(path.string());
    auto* t = c->add_track(MediaKind::Video, 1);
    EXPECT_TRUE(c->insert_time_range(*t, {MediaTime::from_ms(0), MediaTime::from_ms(static_cast<std::int64_t>(seconds * 1000))},
                                     *asset->first_track(MediaKind::Video), MediaTime::from_ms(0)));
    out.dir = std::move(*dir);
    out.composition = c;
    return out;
}

SessionTaskInputs inputs_for(Clip const& c, fs::path out, VideoCompositorFactory factory, std::optional<std::string> job) {
    auto vc = std::make_shared<VideoComposition>(VideoComposition::with_properties_of(*c.composition));
    vc->compositor_factory = std::move(factory);
    vc->frame_duration = {1, 30};
    vc->render_width = 320;
    vc->render_height = 180;
    auto context = std::make_shared<avf_build::ExportCompositorContext>();
    context->main_track_id = 1;
    context->render_width = 320;
    context->render_height = 180;
    avf_build::install_export_context(context);
    return SessionTaskInputs{.temp_video_path = std::move(out), .session_id = "s", .job_id = std::move(job),
                             .session_start = std::chrono::steady_clock::now(),
                             .settings = *resolve_avasset_export_session_settings(std::nullopt),
                             .cancel = std::make_shared<std::atomic<bool>>(false), .composition = c.composition,
                             .video_composition = vc};
}

TEST(VideoExportSessionMedia, WatchdogPrintsTheCompositorsCounters) {
    Clip c = clip(1.0);
    fs::path out = c.dir->path() / "slow.mp4";
    auto in = inputs_for(c, out, [] { return std::make_shared<SlowCompositor>(std::chrono::milliseconds(200)); }, std::nullopt);
    ::testing::internal::CaptureStderr();
    auto done = run_export_session_task(in);
    std::string const err = ::testing::internal::GetCapturedStderr();
    avf_build::install_export_context(nullptr);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(fs::exists(out));
    auto at = err.find("[export watchdog] job_id=unknown output_path=" + out.string() + " backend=export_session");
    ASSERT_NE(at, std::string::npos) << err;
    std::string const line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(" status=exporting "), std::string::npos) << line;
    EXPECT_EQ(line.find(" compositor_started=0 "), std::string::npos) << line;
    EXPECT_NE(line.find(" compositor_finished="), std::string::npos) << line;
    EXPECT_NE(line.find(" cancel_requested=false "), std::string::npos) << line;
    EXPECT_NE(err.find("status=completed"), std::string::npos);
}

TEST(VideoExportSessionMedia, CancelHookRacingTheEndOfTheTask) {
    Clip c = clip(0.5);
    for (int round = 0; round < 4; ++round) {
        std::string const job = fmt::format("race-{}", round);
        fs::path out = c.dir->path() / fmt::format("race{}.mp4", round);
        auto in = inputs_for(c, out, [] { return std::make_shared<avf_build::FendraCompositor>(); }, job);
        std::atomic<bool> finished{false};
        std::thread canceller([&] {
            // From a little before the end onwards, cancel again and again.
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
            while (!finished.load()) request_cancel(job);
            request_cancel(job);
        });
        auto done = run_export_session_task(in);
        finished = true;
        canceller.join();
        clear_cancel_flag(job);
        // Either outcome is sound; a cancelled one leaves no file.
        if (!done) {
            EXPECT_EQ(done.error(), "cancelled");
            EXPECT_FALSE(fs::exists(out));
        }
    }
    avf_build::install_export_context(nullptr);
}

TEST(VideoExportSession, SettingsResolution) {
    ExportSettings s;
    s.container = " MP4 ";
    s.video = ExportVideoSettings{.codec = "h264", .avfoundation_quality = "Medium", .quality_mode = "crf"};
    s.audio.codec = "aac";
    s.audio.bitrate_kbps = 0;
    auto r = resolve_avasset_export_session_settings(s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->preset, "AVAssetExportPresetMediumQuality");
    EXPECT_EQ(r->file_type, "public.mpeg-4");
    EXPECT_EQ(r->ignored, (std::vector<std::string>{"video.codec", "video.qualityMode", "video.qualityValue", "audio.codec",
                                                   "audio.sampleRate", "audio.channels", "audio.bitrateKbps"}));
    ExportSettings bare;
    EXPECT_EQ(resolve_avasset_export_session_settings(bare)->ignored,
              (std::vector<std::string>{"audio.sampleRate", "audio.channels"}));
    EXPECT_EQ(resolve_avasset_export_session_settings(std::nullopt)->preset, "AVAssetExportPresetHighestQuality");
    EXPECT_TRUE(resolve_avasset_export_session_settings(std::nullopt)->ignored.empty());
    s.video->avfoundation_quality = "high";
    EXPECT_EQ(resolve_avasset_export_session_settings(s).error(), "unsupported AVAssetExportSession video export quality: high");
    s.container = "mov";
    EXPECT_EQ(resolve_avasset_export_session_settings(s).error(), "unsupported AVAssetExportSession video export container: mov");
    EXPECT_STREQ(export_status_name(5), "cancelled");
    EXPECT_STREQ(export_status_name(9), "unknown");
}

}  // namespace
}  // namespace fendra::media_export
