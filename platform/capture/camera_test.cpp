// Cameras: the synthetic source, and the V4L2 backend against a scripted device that answers each
// ioctl as the kernel's V4L2 does (no camera exists on these machines).
#include "platform/capture/camera.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/capture/testing/capture_peers.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform::capture {
namespace {

using testing::wait_until;

struct Collected {
    std::mutex mutex;
    std::vector<CameraFrame> frames;
    std::vector<std::pair<CameraState, std::string>> states;
    std::thread::id caller = std::this_thread::get_id();
    bool called_on_caller = false;
    CameraCallbacks callbacks() {
        return {[this](CameraFrame const& f) {
                    std::lock_guard lock(mutex);
                    if (std::this_thread::get_id() == caller) called_on_caller = true;
                    frames.push_back(f);
                },
                [this](CameraState s, std::string const& d) {
                    std::lock_guard lock(mutex);
                    if (std::this_thread::get_id() == caller) called_on_caller = true;
                    states.emplace_back(s, d);
                }};
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

TEST(SyntheticCamera, FramesCarryTheirIndexAndStatesComeFromItsThread) {
    auto camera = make_synthetic_camera({.width = 640, .height = 360, .fps = 30});
    Collected got;
    ASSERT_TRUE(camera->start(got.callbacks()));
    ASSERT_TRUE(wait_until([&] { return got.count() >= 10; }));
    camera->stop();
    std::lock_guard lock(got.mutex);
    EXPECT_FALSE(got.called_on_caller);
    ASSERT_GE(got.states.size(), 2u);
    EXPECT_EQ(got.states.front().first, CameraState::Running);
    EXPECT_EQ(got.states.back().first, CameraState::Stopped);
    for (std::size_t i = 0; i < got.frames.size(); ++i) {
        auto const& f = got.frames[i];
        EXPECT_EQ(f.index, static_cast<std::int64_t>(i));
        EXPECT_EQ(testing::read_code(f.image->plane(0), f.image->stride(0), 1, 16), i);
        if (i) {
            EXPECT_NEAR(f.monotonic_ns - got.frames[i - 1].monotonic_ns, 33333333, 1000);
        }
    }
}

// A scripted V4L2 device node.
struct FakeDevice {
    std::string card = "Fake Cam";
    std::string bus_info = "usb-0000:00:14.0-1";
    std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<std::uint32_t> formats = {V4L2_PIX_FMT_YUYV};
    std::uint32_t width = 64, height = 48;  // what S_FMT settles on
    struct Frame {
        std::string bytes;
        std::uint32_t flags = 0;
        int dq_errno = 0;  // ENODEV: unplugged
    };
    std::deque<Frame> frames;
};

class FakeV4l2 final : public V4l2Io {
public:
    std::map<std::string, FakeDevice> devices;
    std::mutex mutex;
    int closes = 0, munmaps = 0, streamoffs = 0;

    int open(std::string const& path) override {
        std::lock_guard lock(mutex);
        if (!devices.count(path)) {
            errno = ENOENT;
            return -1;
        }
        m_fd_path[++m_next_fd] = path;
        return m_next_fd;
    }
    int close(int fd) override {
        std::lock_guard lock(mutex);
        ++closes;
        return m_fd_path.erase(fd) ? 0 : -1;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard lock(mutex);
        auto& d = devices.at(m_fd_path.at(fd));
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(arg);
                *cap = {};
                std::strncpy(reinterpret_cast<char*>(cap->card), d.card.c_str(), sizeof cap->card - 1);
                std::strncpy(reinterpret_cast<char*>(cap->bus_info), d.bus_info.c_str(), sizeof cap->bus_info - 1);
                cap->capabilities = d.caps | V4L2_CAP_DEVICE_CAPS;
                cap->device_caps = d.caps;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* f = static_cast<v4l2_fmtdesc*>(arg);
                if (f->index >= d.formats.size()) return fail_with(EINVAL);
                f->pixelformat = d.formats[f->index];
                return 0;
            }
            case VIDIOC_S_FMT:
            case VIDIOC_G_FMT: {
                auto* f = static_cast<v4l2_format*>(arg);
                if (request == VIDIOC_S_FMT &&
                    std::find(d.formats.begin(), d.formats.end(), f->fmt.pix.pixelformat) == d.formats.end())
                    f->fmt.pix.pixelformat = d.formats[0];
                if (request == VIDIOC_G_FMT) f->fmt.pix.pixelformat = d.formats[0];
                f->fmt.pix.width = d.width;
                f->fmt.pix.height = d.height;
                bool const yuyv = f->fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV;
                f->fmt.pix.bytesperline = yuyv ? d.width * 2 : 0;
                f->fmt.pix.sizeimage = yuyv ? d.width * d.height * 2 : d.width * d.height * 2;
                m_format = f->fmt.pix;
                return 0;
            }
            case VIDIOC_S_PARM: {
                auto* p = static_cast<v4l2_streamparm*>(arg);
                p->parm.capture.timeperframe = {1, 30};
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* r = static_cast<v4l2_requestbuffers*>(arg);
                r->count = std::min<std::uint32_t>(r->count, 3);
                m_storage.assign(r->count, std::string(m_format.sizeimage, '\0'));
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->index >= m_storage.size()) return fail_with(EINVAL);
                b->length = static_cast<std::uint32_t>(m_storage[b->index].size());
                b->m.offset = b->index * 4096;
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->index >= m_storage.size() || m_queued.count(b->index)) return fail_with(EINVAL);
                m_queued.insert(b->index);
                return 0;
            }
            case VIDIOC_DQBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (!m_streaming || d.frames.empty() || m_queued.empty()) return fail_with(EAGAIN);
                auto frame = d.frames.front();
                d.frames.pop_front();
                if (frame.dq_errno) return fail_with(frame.dq_errno);
                std::uint32_t const index = *m_queued.begin();
                m_queued.erase(index);
                auto& store = m_storage[index];
                std::memcpy(store.data(), frame.bytes.data(), std::min(frame.bytes.size(), store.size()));
                b->index = index;
                b->bytesused = static_cast<std::uint32_t>(std::min(frame.bytes.size(), store.size()));
                b->flags = frame.flags;
                return 0;
            }
            case VIDIOC_STREAMON: m_streaming = true; return 0;
            case VIDIOC_STREAMOFF:
                ++streamoffs;
                m_streaming = false;
                m_queued.clear();
                return 0;
            default: return fail_with(ENOTTY);
        }
    }
    void* mmap(std::size_t length, int, std::int64_t offset) override {
        std::lock_guard lock(mutex);
        auto index = static_cast<std::size_t>(offset / 4096);
        if (index >= m_storage.size() || length != m_storage[index].size()) return MAP_FAILED;
        return m_storage[index].data();
    }
    int munmap(void*, std::size_t) override {
        std::lock_guard lock(mutex);
        ++munmaps;
        return 0;
    }
    int poll(int fd, int timeout_ms) override {
        {
            std::lock_guard lock(mutex);
            if (!devices.at(m_fd_path.at(fd)).frames.empty()) return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 5)));
        return 0;
    }
    std::vector<std::string> device_paths() override {
        std::vector<std::string> out;
        for (auto& [path, d] : devices) out.push_back(path);
        return out;
    }
    void push(std::string const& path, FakeDevice::Frame f) {
        std::lock_guard lock(mutex);
        devices.at(path).frames.push_back(std::move(f));
    }

private:
    int fail_with(int e) {
        errno = e;
        return -1;
    }
    std::map<int, std::string> m_fd_path;
    int m_next_fd = 2;
    v4l2_pix_format m_format{};
    std::vector<std::string> m_storage;
    std::set<std::uint32_t> m_queued;
    bool m_streaming = false;
};

// A YUYV picture: luma x + y, chroma U = 100 + row, V = 200 - row.
std::string yuyv(int w, int h) {
    std::string out(static_cast<std::size_t>(w) * h * 2, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            auto* p = reinterpret_cast<std::uint8_t*>(&out[(static_cast<std::size_t>(y) * w + x) * 2]);
            p[0] = static_cast<std::uint8_t>(x + y);
            p[1] = static_cast<std::uint8_t>(100 + y);
            p[2] = static_cast<std::uint8_t>(x + 1 + y);
            p[3] = static_cast<std::uint8_t>(200 - y);
        }
    return out;
}

TEST(CameraV4l2, ListsCaptureDevicesByBusInfoOrPath) {
    FakeV4l2 io;
    io.devices["/dev/video0"] = FakeDevice{};
    FakeDevice meta;
    meta.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;  // a metadata node of the same camera
    io.devices["/dev/video1"] = meta;
    FakeDevice no_bus;
    no_bus.bus_info = "";
    no_bus.card = "Loop";
    io.devices["/dev/video2"] = no_bus;
    auto cameras = list_v4l2_cameras(io);
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].id, "usb-0000:00:14.0-1");
    EXPECT_EQ(cameras[0].name, "Fake Cam");
    EXPECT_EQ(cameras[1].id, "/dev/video2");
    EXPECT_EQ(cameras[1].name, "Loop");
    EXPECT_EQ(io.closes, 3);
}

TEST(CameraV4l2, YuyvFramesBadBuffersAndUnplug) {
    auto io = std::make_shared<FakeV4l2>();
    io->devices["/dev/video0"] = FakeDevice{};
    auto camera = open_v4l2_camera(io, "/dev/video0");
    ASSERT_TRUE(camera) << camera.error();
    EXPECT_EQ((*camera)->width(), 64);
    EXPECT_EQ((*camera)->height(), 48);
    EXPECT_EQ((*camera)->fps(), 30);
    std::string const good = yuyv(64, 48);
    io->push("/dev/video0", {good});
    io->push("/dev/video0", {good.substr(0, good.size() / 2)});  // short
    io->push("/dev/video0", {good, V4L2_BUF_FLAG_ERROR});          // flagged
    io->push("/dev/video0", {good});
    Collected got;
    ASSERT_TRUE((*camera)->start(got.callbacks()));
    ASSERT_TRUE(wait_until([&] { return got.count() >= 2; }));
    io->push("/dev/video0", {"", 0, ENODEV});
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(got.mutex);
        return got.states.size() >= 2;
    }));
    (*camera)->stop();
    EXPECT_EQ((*camera)->dropped(), 2);
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0].index, 0);
    EXPECT_EQ(got.frames[1].index, 3);
    auto const& img = *got.frames[0].image;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(img.plane(0)[y * img.stride(0) + x], x + y) << x << "," << y;
    // Chroma of rows 2r and 2r + 1, rounded.
    for (int r = 0; r < 24; ++r) {
        EXPECT_EQ(img.plane(1)[r * img.stride(1)], (100 + 2 * r + 100 + 2 * r + 1 + 1) / 2);
        EXPECT_EQ(img.plane(1)[r * img.stride(1) + 1], (200 - 2 * r + 200 - 2 * r - 1 + 1) / 2);
    }
    EXPECT_EQ(got.states[0].first, CameraState::Running);
    EXPECT_EQ(got.states[1].first, CameraState::Failed);
    EXPECT_EQ(got.states[1].second, "the camera was unplugged: /dev/video0");
    camera->reset();
    EXPECT_EQ(io->munmaps, 3);
    EXPECT_EQ(io->streamoffs, 1);
}

TEST(CameraV4l2, DevicesWithoutAKnownFormatAreRefused) {
    auto io = std::make_shared<FakeV4l2>();
    FakeDevice grey;
    grey.formats = {V4L2_PIX_FMT_GREY};
    io->devices["/dev/video0"] = grey;
    auto camera = open_v4l2_camera(io, "/dev/video0");
    ASSERT_FALSE(camera);
    EXPECT_EQ(camera.error(), "/dev/video0 offers neither YUYV nor MJPEG");
    auto missing = open_v4l2_camera(io, "/dev/video9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot open /dev/video9: No such file or directory");
}

TEST(CameraV4l2Media, MjpegFramesDecodeAndCorruptOnesAreDropped) {
    auto dir = *fs::TempDir::create("camera-mjpeg");
    auto const jpeg = dir.path() / "frame.jpg";
    auto made = process::run({"ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=1", "-frames:v", "1",
                                         "-c:v", "mjpeg", "-f", "mjpeg", jpeg.string()}});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
    std::string const bytes = *fs::read_file(jpeg);
    auto io = std::make_shared<FakeV4l2>();
    FakeDevice cam;
    cam.formats = {V4L2_PIX_FMT_MJPEG};
    io->devices["/dev/video0"] = cam;
    auto camera = open_v4l2_camera(io, "/dev/video0");
    ASSERT_TRUE(camera) << camera.error();
    io->push("/dev/video0", {bytes});
    io->push("/dev/video0", {bytes.substr(0, 40)});          // truncated
    io->push("/dev/video0", {std::string(200, '\x55')});     // not a JPEG
    io->push("/dev/video0", {""});                           // empty
    io->push("/dev/video0", {bytes});
    Collected got;
    ASSERT_TRUE((*camera)->start(got.callbacks()));
    ASSERT_TRUE(wait_until([&] { return got.count() >= 2; }));
    ASSERT_TRUE(wait_until([&] { return (*camera)->dropped() == 3; }));
    (*camera)->stop();
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 2u);
    // testsrc2's picture is not flat: the decoded luma varies.
    auto const& img = *got.frames[0].image;
    int lo = 255, hi = 0;
    for (int x = 0; x < 64; ++x) {
        lo = std::min<int>(lo, img.plane(0)[20 * img.stride(0) + x]);
        hi = std::max<int>(hi, img.plane(0)[20 * img.stride(0) + x]);
    }
    EXPECT_GT(hi - lo, 40);
}

}  // namespace
}  // namespace platform::capture
