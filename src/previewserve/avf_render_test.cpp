// The render thread against real clips: decoder reuse by file revision, order of jobs, and jobs
// that fail or whose requester has gone.
#include "src/previewserve/avf_render.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "src/previewserve/video_test_support.h"

namespace fendra::previewserve::avf_render {
namespace {

using platform::media::testing::read_frame_index;

// What the render thread's caches hold, read on the render thread.
struct CacheView {
    std::vector<std::string> rgba_paths;
    std::size_t pixel_buffer_entries = 0;
    std::uint64_t decoders_opened = 0;
};

CacheView cache_view() {
    CacheView v;
    auto r = run_on_render_thread([&](RenderCaches& c) -> Result<void> {
        for (auto const& e : c.rgba.entries()) v.rgba_paths.push_back(e.first);
        v.pixel_buffer_entries = c.pixel_buffer.size();
        v.decoders_opened = c.decoders_opened;
        return {};
    });
    EXPECT_TRUE(r) << r.error();
    return v;
}

bool cached(std::string const& path) {
    auto v = cache_view();
    return std::find(v.rgba_paths.begin(), v.rgba_paths.end(), path) != v.rgba_paths.end();
}

TEST(AvfRenderMedia, DecoderFollowsTheFileRevision) {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("avf-render");
    std::string const path = (dir.path() / "clip.mp4").string();
    std::filesystem::copy_file(testing::clip("24fps"), path);

    auto a = render_source_rgba_frame_avfoundation_threaded_for_session("s", path, 0, 320, 180);
    ASSERT_TRUE(a) << a.error();
    std::uint64_t const opened = cache_view().decoders_opened;
    auto b = render_source_rgba_frame_avfoundation_threaded_for_session("s", path, 500, 320, 180);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(read_frame_index(b->image->view()), 12);
    EXPECT_EQ(cache_view().decoders_opened, opened);

    // A new modification time: a new decoder.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_TRUE(render_source_rgba_frame_avfoundation_threaded_for_session("s", path, 500, 320, 180));
    EXPECT_EQ(cache_view().decoders_opened, opened + 1);
    // A new length (the same time put back): a new decoder again.
    std::filesystem::remove(path);
    std::filesystem::copy_file(testing::clip("30fps"), path);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto c = render_source_rgba_frame_avfoundation_threaded_for_session("s", path, 1000, 320, 180);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(read_frame_index(c->image->view()), 30);
    EXPECT_EQ(cache_view().decoders_opened, opened + 2);

    // Deleted: the stat text, and the entry is gone; back again: opened afresh.
    std::filesystem::remove(path);
    auto gone = render_source_rgba_frame_avfoundation_threaded_for_session("s", path, 1000, 320, 180);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "failed to stat source file '" + path + "': No such file or directory");
    EXPECT_FALSE(cached(path));
    std::filesystem::copy_file(testing::clip("24fps"), path);
    ASSERT_TRUE(render_source_rgba_frame_avfoundation_threaded_for_session("s", path, 0, 320, 180));
    EXPECT_TRUE(cached(path));

    // A path that cannot be opened leaves the earlier decoder of that path alone.
    std::string const text = (dir.path() / "text.mov").string();
    std::ofstream(text) << "not a movie";
    auto bad = render_source_rgba_frame_avfoundation_threaded_for_session("s", text, 0, 320, 180);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("failed to load video tracks for '" + text + "'"), std::string::npos) << bad.error();

    // Both kinds: one decoder in each cache.
    auto pb = render_source_pixel_buffer_avfoundation_threaded_for_session("s", path, 0, 320, 180);
    ASSERT_TRUE(pb) << pb.error();
    EXPECT_EQ(pb->width, 320u);
    EXPECT_GE(cache_view().pixel_buffer_entries, 1u);
}

TEST(AvfRenderMedia, CachesAreBoundedLeastRecentlyUsedFirst) {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("avf-render-lru");
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < kDecoderCacheCapacity + 2; ++i) {
        paths.push_back((dir.path() / fmt::format("c{}.mp4", i)).string());
        std::filesystem::create_symlink(testing::clip("disabled"), paths.back());
    }
    for (auto const& p : paths) ASSERT_TRUE(render_source_rgba_frame_avfoundation_threaded_for_session("s", p, 0, 64, 36));
    auto v = cache_view();
    EXPECT_LE(v.rgba_paths.size(), kDecoderCacheCapacity);
    EXPECT_EQ(v.rgba_paths.front(), paths.back());
    EXPECT_FALSE(cached(paths[0]));
    EXPECT_FALSE(cached(paths[1]));
    EXPECT_TRUE(cached(paths[2]));
}

TEST(AvfRender, JobsRunInArrivalOrderAndFailuresAreAnswered) {
    // Hold the thread while the other jobs queue up behind it.
    std::latch release(1);
    std::atomic<bool> holding{false};
    std::thread gate([&] {
        auto r = run_on_render_thread([&](RenderCaches&) -> Result<void> {
            holding = true;
            release.wait();
            return {};
        });
        EXPECT_TRUE(r);
    });
    while (!holding) std::this_thread::yield();
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> requesters;
    for (int i = 0; i < 6; ++i) {
        std::size_t const before = queued_render_jobs();
        requesters.emplace_back([&, i] {
            auto r = run_on_render_thread([&, i](RenderCaches&) -> Result<void> {
                std::lock_guard lock(order_mutex);
                order.push_back(i);
                return {};
            });
            EXPECT_TRUE(r);
        });
        while (queued_render_jobs() == before) std::this_thread::yield();
    }
    // A requester that leaves before its job runs: the answer is dropped.
    {
        auto reply = make_reply<Result<void>>();
        ASSERT_TRUE(send_render_job(TaskJob{reply, [](RenderCaches&) -> Result<void> { return {}; }}));
    }
    release.count_down();
    gate.join();
    for (auto& t : requesters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // A job that throws is answered with its message, and the thread lives on.
    auto thrown = run_on_render_thread([](RenderCaches&) -> Result<void> { throw std::runtime_error("decoder blew up"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "decoder blew up");
    EXPECT_TRUE(run_on_render_thread([](RenderCaches&) -> Result<void> { return {}; }));
}

TEST(AvfRender, SourceFileRevision) {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("revision");
    std::string const p = (dir.path() / "f").string();
    std::ofstream(p) << "abc";
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto r = source_file_revision(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->len, 3u);
    ASSERT_TRUE(r->modified_ns);
    EXPECT_TRUE(*r->modified_ns == static_cast<unsigned __int128>(1'600'000'000) * 1'000'000'000u + 123u);
    EXPECT_TRUE(SourceFileRevision({std::nullopt, 3}) == SourceFileRevision({std::nullopt, 3}));
    EXPECT_FALSE(SourceFileRevision({std::nullopt, 3}) == *r);
    auto missing = source_file_revision(p + "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to stat source file '" + p + "x': No such file or directory");
}

}  // namespace
}  // namespace fendra::previewserve::avf_render
