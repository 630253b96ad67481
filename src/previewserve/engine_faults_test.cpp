// The preview engine and graph installation under faults and races: builds that throw or never
// start, and installations that overlap.
#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/wav_writer.h"
#include "src/previewserve/audio/audio_engine.h"
#include "src/previewserve/preview_test_surface.h"

namespace fendra::previewserve {
namespace {

using testing::eventually;
using testing::PreviewSurface;

struct EngineFaults : ::testing::Test {
    std::shared_ptr<platform::audio::VirtualAudioDevice> device = platform::audio::VirtualAudioDevice::create();
    PreviewSurface s{device->factory(), std::chrono::milliseconds(20)};
    std::string id = s.ok("previewserve_create_session", {{"kind", "main"}})["id"].get<std::string>();
    std::string wav = (s.dir() / "tone.wav").string();

    void SetUp() override {
        std::vector<float> samples(48000, 0.5f);
        ASSERT_TRUE(platform::audio::write_wav_file(wav, samples, 1, 48000, platform::audio::WavWriteFormat::PcmS16));
        s.ok("previewserve_set_foreground", {{"id", id}});
    }
    void TearDown() override {
        audio::testing_hooks::throw_in_builds = 0;
        audio::testing_hooks::fail_build_spawns = 0;
    }
    PreviewServeGraphV1 graph(std::uint64_t end_ms) const {
        PreviewServeGraphV1 g;
        g.audio_tracks.push_back({"mic", false, {{wav, 0, end_ms, 0, 1.0f, 1.0f}}});
        return g;
    }
    audio::AudioPlaybackState& playback() {
        return *s.state->inner.with_lock([](PreviewServeInner& i) { return i.audio_engine->playback_state(); });
    }
    bool ready(std::uint64_t ms) {
        return s.ok("previewserve_audio_is_ready_for_position", {{"sessionId", id}, {"positionMs", ms}}).get<bool>();
    }
    // Seeks now and then until the audio at 500 ms is ready; false when it never is.
    bool seeks_make_it_ready() {
        return eventually([&] {
            s.ok("previewserve_transport_seek", {{"sessionId", id}, {"positionMs", 500}});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return ready(500);
        });
    }
};

TEST_F(EngineFaults, ABuildThatThrowsIsAFailedBuildThatASeekRetries) {
    s.ok("previewserve_audio_ensure_started", Json::object());
    audio::testing_hooks::throw_in_builds = 1;
    ASSERT_TRUE(set_graph(s.app(), s.state, id, graph(1000), 0));
    ASSERT_TRUE(seeks_make_it_ready());
    EXPECT_EQ(audio::testing_hooks::throw_in_builds.load(), 0);
    EXPECT_EQ(playback().end_frames.load(), 48000u);
}

TEST_F(EngineFaults, ABuildThreadThatDoesNotStartIsRetriedByASeek) {
    s.ok("previewserve_audio_ensure_started", Json::object());
    audio::testing_hooks::fail_build_spawns = 1;
    ASSERT_TRUE(set_graph(s.app(), s.state, id, graph(1000), 0));
    ASSERT_TRUE(seeks_make_it_ready());
    EXPECT_EQ(audio::testing_hooks::fail_build_spawns.load(), 0);
    EXPECT_EQ(playback().end_frames.load(), 48000u);
}

TEST_F(EngineFaults, OverlappingInstallationsLeaveTheEngineWithTheStoredGraph) {
    s.ok("previewserve_audio_ensure_started", Json::object());
    // Each graph's length names it: the engine's end says which one it plays.
    for (int round = 0; round < 30; ++round) {
        std::vector<std::thread> installers;
        for (std::uint64_t k = 1; k <= 4; ++k)
            installers.emplace_back([&, k] { EXPECT_TRUE(set_graph(s.app(), s.state, id, graph(100 * k + round), 0)); });
        for (auto& t : installers) t.join();
        auto stored = s.state->inner.with_lock([&](PreviewServeInner& i) {
            return std::pair{graph_duration_ms(i.graphs.at(id)), i.zoom_simulators.at(id) != nullptr};
        });
        // Every command sent so far has been handled once a health check is answered; then the
        // last generation's build is awaited.
        auto engine = s.state->inner.with_lock([](PreviewServeInner& i) { return *i.audio_engine; });
        ASSERT_TRUE(engine.ensure_healthy());
        ASSERT_TRUE(eventually([&] {
            return playback().applied_generation.load() == playback().requested_generation.load();
        }));
        ASSERT_EQ(playback().end_frames.load(), stored.first * 48) << "round " << round;
    }
}

}  // namespace
}  // namespace fendra::previewserve
