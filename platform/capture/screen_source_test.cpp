// Screen sources against a private Xvfb and an X client that paints frame codes at 60 Hz.
#include "platform/capture/screen_source.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/capture/screen_clock.h"
#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform::capture {
namespace {

using testing::PatternClient;
using testing::XvfbServer;

struct Taken {
    std::vector<std::int64_t> indices;
    std::vector<std::uint32_t> codes;
    std::optional<std::string> end;
};

// Reads frames until `seconds` of ticks have passed or the stream ends.
Taken take(ScreenSource& source, double seconds, int block) {
    Taken t;
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        auto f = source.ring().next(std::chrono::milliseconds(100));
        if (!f) {
            if (source.ring().ended()) break;
            continue;
        }
        t.indices.push_back(f->index);
        if (block > 0)
            t.codes.push_back(testing::read_code(f->image->plane(0), f->image->stride(0), 4, block));
        source.ring().release(f->slot);
    }
    if (source.ring().ended()) t.end = source.ring().end_reason();
    return t;
}

TEST(ScreenSourceGui, DisplayTicksAreCountedAndFramesAdvance) {
    auto x = XvfbServer::start(640, 480);
    ASSERT_TRUE(x) << x.error();
    auto client = PatternClient::start({.rect = {0, 0, 640, 480}});
    ASSERT_TRUE(client) << client.error();
    auto source = open_x11_screen_source({.kind = ScreenTargetKind::Display, .rect = {0, 0, 640, 480}, .fps = 30});
    ASSERT_TRUE(source) << source.error();
    auto started = (*source)->start();
    ASSERT_TRUE(started) << started.error();
    Taken t = take(**source, 2.0, 16);
    (*source)->stop();
    std::int64_t const ticks = (t.indices.empty() ? 0 : t.indices.back() + 1);
    EXPECT_NEAR(ticks, 60, 2);
    EXPECT_EQ(static_cast<std::int64_t>(t.indices.size()) + (*source)->ring().dropped(), ticks);
    for (std::size_t i = 1; i < t.indices.size(); ++i) {
        EXPECT_GT(t.indices[i], t.indices[i - 1]);
        EXPECT_GE(t.codes[i], t.codes[i - 1]) << i;
    }
    ASSERT_GE(t.codes.size(), 2u);
    EXPECT_GT(t.codes.back(), t.codes.front() + 60);  // the 60 Hz client moved on ~2 frames a tick
    EXPECT_EQ((*source)->ring().end_reason().value_or(""), kScreenStopped);
}

TEST(ScreenSourceGui, AreaEqualsItsCropOfTheRootAndThePointerShows) {
    auto x = XvfbServer::start(640, 480);
    ASSERT_TRUE(x) << x.error();
    auto a = PatternClient::start({.rect = {0, 0, 320, 480}, .colour = 0x884422, .animate = false});
    auto b = PatternClient::start({.rect = {320, 0, 320, 480}, .colour = 0x2288cc, .animate = false});
    ASSERT_TRUE(a && b);
    auto dir = *fs::TempDir::create("area");
    auto png = (dir.path() / "root.rgb").string();
    // The pointer sits outside the area for the comparison.
    ASSERT_TRUE(process::run({"xdotool", {"mousemove", "630", "470"}}));
    auto shot = process::run({"import", {"-window", "root", "-depth", "8", ("rgb:" + png)}});
    ASSERT_TRUE(shot && shot->success()) << (shot ? shot->stderr_bytes : shot.error());
    auto bytes = fs::read_file(png);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), 640u * 480 * 3);

    Rect const area{300, 100, 64, 48};
    auto source = open_x11_screen_source({.kind = ScreenTargetKind::Area, .rect = area, .fps = 30});
    ASSERT_TRUE(source) << source.error();
    ASSERT_TRUE((*source)->start());
    auto f = (*source)->ring().next(std::chrono::seconds(2));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->image->width(), 64);
    int mismatches = 0;
    for (int y = 0; y < area.height; ++y)
        for (int xx = 0; xx < area.width; ++xx) {
            std::uint8_t const* p = f->image->plane(0) + y * f->image->stride(0) + xx * 4;
            auto const* q = reinterpret_cast<std::uint8_t const*>(bytes->data()) + ((area.y + y) * 640 + area.x + xx) * 3;
            if (p[2] != q[0] || p[1] != q[1] || p[0] != q[2]) ++mismatches;
        }
    EXPECT_EQ(mismatches, 0);
    (*source)->ring().release(f->slot);

    // The pointer moved into the area is drawn over the flat colours.
    ASSERT_TRUE(process::run({"xdotool", {"mousemove", "330", "120"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int changed = 0;
    for (int tries = 0; tries < 10 && changed == 0; ++tries) {
        auto g = (*source)->ring().next(std::chrono::seconds(1));
        ASSERT_TRUE(g);
        for (int y = 0; y < area.height; ++y)
            for (int xx = 0; xx < area.width; ++xx) {
                std::uint8_t const* p = g->image->plane(0) + y * g->image->stride(0) + xx * 4;
                auto const* q =
                    reinterpret_cast<std::uint8_t const*>(bytes->data()) + ((area.y + y) * 640 + area.x + xx) * 3;
                if (p[2] != q[0] || p[1] != q[1] || p[0] != q[2]) ++changed;
            }
        (*source)->ring().release(g->slot);
    }
    EXPECT_GT(changed, 10);
    (*source)->stop();
}

TEST(ScreenSourceGui, CoveredWindowRecordsItsOwnPixelsAndClosingEndsTheStream) {
    auto x = XvfbServer::start(640, 480);
    ASSERT_TRUE(x) << x.error();
    auto under = PatternClient::start({.rect = {50, 50, 200, 160}, .colour = 0xcc0000});
    ASSERT_TRUE(under) << under.error();
    auto source = open_x11_screen_source(
        {.kind = ScreenTargetKind::Window, .window = (*under)->window(), .fps = 30, .draw_pointer = false});
    ASSERT_TRUE(source) << source.error();
    auto cover = PatternClient::start({.rect = {0, 0, 640, 480}, .colour = 0x0000cc, .animate = false});
    ASSERT_TRUE(cover);
    ASSERT_TRUE((*source)->start());
    Taken t = take(**source, 0.5, 16);
    ASSERT_FALSE(t.codes.empty());
    auto f = (*source)->ring().next(std::chrono::seconds(1));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->image->width(), 200);
    std::uint8_t const* p = f->image->plane(0) + 100 * f->image->stride(0) + 100 * 4;
    EXPECT_EQ(p[2], 0xcc);  // red, not the blue window above it
    EXPECT_EQ(p[0], 0x00);
    (*source)->ring().release(f->slot);
    EXPECT_GT(t.codes.back(), 0u);  // its animation is seen although covered

    (*under)->destroy_window();
    Taken rest = take(**source, 2.0, 0);
    EXPECT_EQ(rest.end.value_or("<none>"), kScreenWindowClosed);
    (*source)->stop();
}

TEST(ScreenSourceGui, LostServerEndsTheStream) {
    auto x = XvfbServer::start(320, 240);
    ASSERT_TRUE(x) << x.error();
    auto source = open_x11_screen_source({.kind = ScreenTargetKind::Display, .rect = {0, 0, 320, 240}, .fps = 30});
    ASSERT_TRUE(source) << source.error();
    ASSERT_TRUE((*source)->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*x)->kill();
    Taken t = take(**source, 3.0, 0);
    EXPECT_EQ(t.end.value_or("<none>"), kScreenDisplayLost);
    (*source)->stop();
}

TEST(ScreenSourceGui, BadTargetsAreRefused) {
    auto x = XvfbServer::start(320, 240);
    ASSERT_TRUE(x) << x.error();
    EXPECT_EQ(open_x11_screen_source({.kind = ScreenTargetKind::Window, .window = 0x7fffff}).error(),
              "window 8388607 does not exist");
    EXPECT_EQ(open_x11_screen_source({.kind = ScreenTargetKind::Area, .rect = {0, 0, 1, 5}}).error(),
              "capture size 1x5 is too small");
    EXPECT_EQ(open_x11_screen_source({.kind = ScreenTargetKind::Area, .rect = {300, 0, 40, 40}}).error(),
              "capture area 40x40+300+0 is outside the screen");
}

TEST(ScreenSource, SyntheticFramesCarryTheirTickAndLateTicksAreDropped) {
    auto source = make_synthetic_screen_source({.width = 64, .height = 32, .fps = 50, .ring_slots = 2});
    auto const started = source->start();
    ASSERT_TRUE(started) << started.error();
    std::int64_t const started_ns = *started;  // the clock's tick 0
    // The consumer holds every frame for 45 ms: the ring fills and ticks are dropped, never lost.
    std::vector<std::int64_t> seen;
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < end) {
        auto f = source->ring().next(std::chrono::milliseconds(100));
        if (!f) continue;
        EXPECT_EQ(read_frame_code(f->image->view()), f->index);
        seen.push_back(f->index);
        std::this_thread::sleep_for(std::chrono::milliseconds(45));
        source->ring().release(f->slot);
    }
    source->stop();
    std::int64_t const stopped_ns = monotonic_ns();
    while (auto f = source->ring().next(std::chrono::milliseconds(0))) {
        seen.push_back(f->index);
        source->ring().release(f->slot);
    }
    ASSERT_GE(seen.size(), 5u);
    std::int64_t last = -1;
    for (auto i : seen) {
        EXPECT_GT(i, last);
        last = i;
    }
    std::int64_t const published = source->ring().published();
    std::int64_t const dropped = source->ring().dropped();
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), published);
    EXPECT_GT(dropped, 0);
    // Every tick up to the last frame was published or counted as dropped, and none was counted
    // before it was due. (How many ticks fall due in the loop depends on how late a loaded machine
    // wakes the consumer and the source, so the count is bounded by the clock actually observed.)
    EXPECT_GE(published + dropped, last + 1);
    EXPECT_LE(published + dropped, (stopped_ns - started_ns) / (1'000'000'000 / 50) + 1);
}

// A picture grabbed late and slowly goes on the tick nearest the middle of its grab, not on the
// tick that asked for it; the ticks passed over count as dropped.
TEST(ScreenSource, APictureGoesOnTheTickNearestItsGrab) {
    auto ring = FrameRing::create(6, 16, 16);
    ASSERT_TRUE(ring) << ring.error();
    constexpr std::int64_t kPeriod = 1'000'000'000 / 20;
    ScreenClock clock(**ring, 20, /*by_grab_time=*/true);
    struct Grab {
        std::int64_t asked = 0, middle = 0;
    };
    std::mutex mutex;
    std::vector<Grab> grabs(6);  // by slot, until the slot is released
    clock.set_start(monotonic_ns());
    std::thread thread([&] {
        clock.run([&](int slot, std::int64_t tick) {
            std::int64_t const before = monotonic_ns();
            // Every third grab takes 80 ms of a 50 ms period.
            if (tick % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(80));
            std::lock_guard lock(mutex);
            grabs[slot] = {tick, before + (monotonic_ns() - before) / 2};
            return true;
        });
    });
    int slow = 0, frames = 0;
    std::int64_t last = -1;
    while (frames < 12) {
        auto f = (*ring)->next(std::chrono::seconds(5));
        ASSERT_TRUE(f);
        Grab g;
        {
            std::lock_guard lock(mutex);
            g = grabs[f->slot];
        }
        EXPECT_GT(f->index, last);
        last = f->index;
        EXPECT_GE(f->index, g.asked);
        EXPECT_EQ(f->monotonic_ns, clock.start_ns() + f->index * kPeriod);
        // Within half a period of the grab's middle (the clock measures from just before the
        // grab; the slow grabs' asked ticks lie 40 ms or more from their middles).
        EXPECT_LE(std::llabs(f->monotonic_ns - g.middle), kPeriod / 2 + 10'000'000) << "tick " << g.asked;
        if (f->index > g.asked) ++slow;
        ++frames;
        (*ring)->release(f->slot);
    }
    clock.request_stop();
    thread.join();
    EXPECT_GE(slow, 3);
    EXPECT_GE((*ring)->published() + (*ring)->dropped(), last + 1);
}

}  // namespace
}  // namespace platform::capture
