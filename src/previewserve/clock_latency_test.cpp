// The playback clock accounts for the audio an output holds behind the engine's queue.
#include <gtest/gtest.h>

#include "platform/audio/wav_writer.h"
#include "src/previewserve/preview_test_surface.h"

namespace fendra::previewserve {
namespace {

using testing::eventually;
using testing::PreviewSurface;

TEST(ClockLatency, TheClockLeadsWhatIsHeardByTheEnginesQueueOnly) {
    auto device = platform::audio::VirtualAudioDevice::create();
    PreviewSurface s{device->factory(), std::chrono::milliseconds(5)};
    auto wav = (s.dir() / "tone.wav").string();
    std::vector<float> samples(48000 * 2, 0.5f);
    ASSERT_TRUE(platform::audio::write_wav_file(wav, samples, 1, 48000, platform::audio::WavWriteFormat::PcmS16));
    auto id = s.ok("previewserve_create_session", {{"kind", "main"}})["id"].get<std::string>();
    s.ok("previewserve_set_foreground", {{"id", id}});
    PreviewServeGraphV1 g;
    g.audio_tracks.push_back({"mic", false, {{wav, 0, 2000, 0, 1.0f, 1.0f}}});
    ASSERT_TRUE(set_graph(s.app(), s.state, id, std::move(g), 0));
    auto playback = s.state->inner.with_lock([](PreviewServeInner& i) { return i.audio_engine->playback_state(); });
    ASSERT_TRUE(eventually([&] { return playback->graph_covers_whole_timeline.load(); }));
    // A server buffer of 2048 frames behind the engine's four 1024-frame buffers.
    device->set_latency_frames(2048);
    auto position_at = [&](std::uint64_t cursor) {
        std::size_t from = s.mark();
        auto e = s.wait_event(from, [&](auto const& ev) { return ev.name == "previewserve:clock"; });
        EXPECT_TRUE(e);
        EXPECT_EQ(playback->cursor_frames.load(), cursor);
        return e ? e->second.payload["positionMs"].get<std::uint64_t>() : 0;
    };
    s.ok("previewserve_transport_play", {{"sessionId", id}, {"startMs", 1000}});
    ASSERT_TRUE(eventually([&] { return playback->cursor_frames.load() == 48000 + 4096; }));
    // Right after the start nothing has been heard: the clock does not go back before 1000 ms.
    ASSERT_TRUE(eventually([&] { return playback->output_latency_frames.load() == 2048; }));
    EXPECT_EQ(position_at(48000 + 4096), (4096 - 2048) * 1000 / 48000 + 1000);
    // Once buffers are played, the clock stands 2048 frames behind the cursor.
    for (int i = 0; i < 3; ++i) {
        std::uint64_t before = playback->cursor_frames.load();
        ASSERT_EQ(device->advance(1), 1u);
        ASSERT_TRUE(eventually([&] { return playback->cursor_frames.load() == before + 1024; }));
    }
    std::uint64_t cursor = 48000 + 4096 + 3 * 1024;
    EXPECT_EQ(position_at(cursor), (cursor - 2048) * 1000 / 48000);
    // Paused, the clock is the cursor again.
    s.ok("previewserve_transport_pause", {{"sessionId", id}});
    ASSERT_TRUE(eventually([&] { return !playback->playing.load(); }));
    EXPECT_EQ(position_at(cursor), cursor * 1000 / 48000);
}

}  // namespace
}  // namespace fendra::previewserve
