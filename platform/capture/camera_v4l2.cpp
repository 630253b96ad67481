#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/capture/camera.h"
#include "platform/capture/screen_clock.h"

namespace platform::capture {

namespace {

constexpr int kBufferCount = 4;
constexpr int kWantWidth = 1280, kWantHeight = 720, kWantFps = 30;

class SystemV4l2Io final : public V4l2Io {
public:
    int open(std::string const& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        do r = ::ioctl(fd, request, arg);
        while (r < 0 && errno == EINTR);
        return r;
    }
    void* mmap(std::size_t length, int fd, std::int64_t offset) override {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int poll(int fd, int timeout_ms) override {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
        return r;
    }
    std::vector<std::string> device_paths() override {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto const& e : std::filesystem::directory_iterator("/dev", ec)) {
            auto name = e.path().filename().string();
            if (name.starts_with("video")) out.push_back(e.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string text_of(std::uint8_t const* bytes, std::size_t size) {
    std::size_t n = 0;
    while (n < size && bytes[n]) ++n;
    return std::string(reinterpret_cast<char const*>(bytes), n);
}

// Whether the node captures video; fills the camera's id and name.
std::optional<CameraInfo> describe(V4l2Io& io, std::string const& path) {
    int fd = io.open(path);
    if (fd < 0) return std::nullopt;
    v4l2_capability cap{};
    bool const ok = io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    io.close(fd);
    if (!ok) return std::nullopt;
    std::uint32_t const caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return std::nullopt;
    CameraInfo info;
    std::string const bus = text_of(cap.bus_info, sizeof cap.bus_info);
    info.id = bus.empty() ? path : bus;
    info.name = text_of(cap.card, sizeof cap.card);
    if (info.name.empty()) info.name = path;
    info.path = path;
    return info;
}

void yuyv_to_nv12(std::uint8_t const* src, int stride, media::Image& dst) {
    int const w = dst.width(), h = dst.height();
    for (int row = 0; row < h; ++row) {
        std::uint8_t const* s = src + static_cast<std::size_t>(row) * stride;
        std::uint8_t* y = dst.plane(0) + static_cast<std::size_t>(row) * dst.stride(0);
        for (int x = 0; x < w; ++x) y[x] = s[2 * x];
    }
    for (int row = 0; row < h / 2; ++row) {
        std::uint8_t const* a = src + static_cast<std::size_t>(2 * row) * stride;
        std::uint8_t const* b = a + stride;
        std::uint8_t* c = dst.plane(1) + static_cast<std::size_t>(row) * dst.stride(1);
        for (int x = 0; x < w / 2; ++x) {
            c[2 * x] = static_cast<std::uint8_t>((a[4 * x + 1] + b[4 * x + 1] + 1) / 2);
            c[2 * x + 1] = static_cast<std::uint8_t>((a[4 * x + 3] + b[4 * x + 3] + 1) / 2);
        }
    }
}

// Decodes MJPEG frames into NV12 of the stream's size.
class MjpegDecoder {
public:
    ~MjpegDecoder() {
        if (m_sws) sws_freeContext(m_sws);
        if (m_frame) av_frame_free(&m_frame);
        if (m_packet) av_packet_free(&m_packet);
        if (m_ctx) avcodec_free_context(&m_ctx);
    }

    Result<void> open() {
        AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (!codec) return fail("no MJPEG decoder");
        m_ctx = avcodec_alloc_context3(codec);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_ctx || !m_frame || !m_packet || avcodec_open2(m_ctx, codec, nullptr) < 0)
            return fail("cannot open the MJPEG decoder");
        return {};
    }

    // False for a frame that does not decode to the stream's size.
    bool decode(std::uint8_t const* data, std::size_t size, media::Image& dst) {
        if (size == 0) return false;
        m_packet->data = const_cast<std::uint8_t*>(data);
        m_packet->size = static_cast<int>(size);
        if (avcodec_send_packet(m_ctx, m_packet) < 0) return false;
        if (avcodec_receive_frame(m_ctx, m_frame) < 0) return false;
        bool ok = m_frame->width == dst.width() && m_frame->height == dst.height() &&
                  !(m_frame->flags & AV_FRAME_FLAG_CORRUPT) && !m_frame->decode_error_flags;
        if (ok) {
            m_sws = sws_getCachedContext(m_sws, m_frame->width, m_frame->height,
                                         static_cast<AVPixelFormat>(m_frame->format), dst.width(), dst.height(),
                                         AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
            std::uint8_t* planes[4] = {dst.plane(0), dst.plane(1), nullptr, nullptr};
            int strides[4] = {dst.stride(0), dst.stride(1), 0, 0};
            ok = m_sws && sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, m_frame->height, planes, strides) > 0;
        }
        av_frame_unref(m_frame);
        return ok;
    }

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_sws = nullptr;
};

struct Mapped {
    void* address = MAP_FAILED;
    std::size_t length = 0;
};

// Thread: start() and stop() on the owner; the capture thread owns the device while it runs.
class V4l2Camera final : public CameraSource {
public:
    V4l2Camera(std::shared_ptr<V4l2Io> io, std::string path) : m_io(std::move(io)), m_path(std::move(path)) {}
    ~V4l2Camera() override {
        stop();
        release();
    }

    Result<void> open() {
        m_fd = m_io->open(m_path);
        if (m_fd < 0) return fail("cannot open {}: {}", m_path, std::strerror(errno));
        bool yuyv = false, mjpeg = false;
        for (std::uint32_t i = 0; i < 64; ++i) {
            v4l2_fmtdesc d{};
            d.index = i;
            d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (m_io->ioctl(m_fd, VIDIOC_ENUM_FMT, &d) != 0) break;
            if (d.pixelformat == V4L2_PIX_FMT_YUYV) yuyv = true;
            if (d.pixelformat == V4L2_PIX_FMT_MJPEG) mjpeg = true;
        }
        if (!yuyv && !mjpeg) return fail("{} offers neither YUYV nor MJPEG", m_path);
        m_pixel_format = yuyv ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG;
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = kWantWidth;
        fmt.fmt.pix.height = kWantHeight;
        fmt.fmt.pix.pixelformat = m_pixel_format;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (m_io->ioctl(m_fd, VIDIOC_S_FMT, &fmt) != 0) {
            // The device keeps its own format; it must still be one we read.
            fmt = {};
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (m_io->ioctl(m_fd, VIDIOC_G_FMT, &fmt) != 0) return fail("cannot read the format of {}", m_path);
        }
        if (fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV && fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_MJPEG)
            return fail("{} offers neither YUYV nor MJPEG", m_path);
        m_pixel_format = fmt.fmt.pix.pixelformat;
        m_width = static_cast<int>(fmt.fmt.pix.width) & ~1;
        m_height = static_cast<int>(fmt.fmt.pix.height) & ~1;
        if (m_width < 2 || m_height < 2 || m_width > 8192 || m_height > 8192)
            return fail("{} reports an unusable size {}x{}", m_path, fmt.fmt.pix.width, fmt.fmt.pix.height);
        m_stride = m_pixel_format == V4L2_PIX_FMT_YUYV ? std::max<int>(fmt.fmt.pix.bytesperline, m_width * 2) : 0;
        m_frame_bytes = m_pixel_format == V4L2_PIX_FMT_YUYV ? static_cast<std::size_t>(m_stride) * m_height : 0;

        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {1, kWantFps};
        if (m_io->ioctl(m_fd, VIDIOC_S_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator > 0)
            m_fps = std::clamp<int>(parm.parm.capture.timeperframe.denominator / parm.parm.capture.timeperframe.numerator, 1, 120);

        if (m_pixel_format == V4L2_PIX_FMT_MJPEG) {
            m_mjpeg = std::make_unique<MjpegDecoder>();
            TRY_VOID(m_mjpeg->open());
        }
        v4l2_requestbuffers req{};
        req.count = kBufferCount;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (m_io->ioctl(m_fd, VIDIOC_REQBUFS, &req) != 0 || req.count < 1)
            return fail("cannot set up streaming on {}: {}", m_path, std::strerror(errno));
        for (std::uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (m_io->ioctl(m_fd, VIDIOC_QUERYBUF, &b) != 0) return fail("cannot query buffer {} of {}", i, m_path);
            Mapped m;
            m.length = b.length;
            m.address = m_io->mmap(b.length, m_fd, b.m.offset);
            if (m.address == MAP_FAILED) return fail("cannot map buffer {} of {}", i, m_path);
            m_buffers.push_back(m);
        }
        return {};
    }

    Result<void> start(CameraCallbacks callbacks) override {
        if (m_thread.joinable()) return fail("the camera is already running");
        for (std::uint32_t i = 0; i < m_buffers.size(); ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (m_io->ioctl(m_fd, VIDIOC_QBUF, &b) != 0) return fail("cannot queue buffer {} of {}", i, m_path);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (m_io->ioctl(m_fd, VIDIOC_STREAMON, &type) != 0)
            return fail("cannot start streaming on {}: {}", m_path, std::strerror(errno));
        m_streaming = true;
        m_stop = false;
        m_thread = std::thread([this, callbacks = std::move(callbacks)] { run(callbacks); });
        return {};
    }

    void stop() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            m_io->ioctl(m_fd, VIDIOC_STREAMOFF, &type);
            m_streaming = false;
        }
    }

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    int fps() const override { return m_fps; }
    std::int64_t dropped() const override { return m_dropped.load(); }

private:
    void release() {
        for (auto& m : m_buffers)
            if (m.address != MAP_FAILED) m_io->munmap(m.address, m.length);
        m_buffers.clear();
        if (m_fd >= 0) m_io->close(m_fd);
        m_fd = -1;
    }

    void run(CameraCallbacks const& callbacks) {
        if (callbacks.on_state) callbacks.on_state(CameraState::Running, "");
        std::int64_t index = 0;
        while (!m_stop) {
            int const ready = m_io->poll(m_fd, 100);
            if (ready == 0) continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (ready < 0 || m_io->ioctl(m_fd, VIDIOC_DQBUF, &b) != 0) {
                if (ready > 0 && errno == EAGAIN) continue;
                if (callbacks.on_state)
                    callbacks.on_state(CameraState::Failed, fmt::format("the camera was unplugged: {}", m_path));
                return;
            }
            std::int64_t const at = monotonic_ns();
            std::int64_t const this_index = index++;
            if (b.index >= m_buffers.size()) {
                ++m_dropped;
                continue;
            }
            auto image = convert(b);
            m_io->ioctl(m_fd, VIDIOC_QBUF, &b);
            if (!image) {
                ++m_dropped;
                continue;
            }
            if (callbacks.on_frame) callbacks.on_frame({std::move(image), this_index, at});
        }
        if (callbacks.on_state) callbacks.on_state(CameraState::Stopped, "");
    }

    // The buffer's picture, or none for a short, flagged or undecodable one.
    std::shared_ptr<media::Image const> convert(v4l2_buffer const& b) {
        if (b.flags & V4L2_BUF_FLAG_ERROR) return nullptr;
        auto const& m = m_buffers[b.index];
        std::size_t const used = std::min<std::size_t>(b.bytesused, m.length);
        auto img = media::Image::create(media::PixelFormat::Nv12, m_width, m_height, media::YuvMatrix::Bt601);
        if (!img) return nullptr;
        auto const* data = static_cast<std::uint8_t const*>(m.address);
        if (m_pixel_format == V4L2_PIX_FMT_YUYV) {
            if (used < m_frame_bytes) return nullptr;
            yuyv_to_nv12(data, m_stride, *img);
        } else if (!m_mjpeg->decode(data, used, *img)) {
            return nullptr;
        }
        return std::make_shared<media::Image const>(std::move(*img));
    }

    std::shared_ptr<V4l2Io> m_io;
    std::string m_path;
    int m_fd = -1;
    std::uint32_t m_pixel_format = 0;
    int m_width = 0, m_height = 0, m_fps = kWantFps, m_stride = 0;
    std::size_t m_frame_bytes = 0;
    std::vector<Mapped> m_buffers;
    std::unique_ptr<MjpegDecoder> m_mjpeg;  // the capture thread's while it runs
    bool m_streaming = false;
    std::atomic<bool> m_stop{false};
    std::atomic<std::int64_t> m_dropped{0};
    std::thread m_thread;
};

bool synthetic_enabled() {
    char const* v = std::getenv("FENDRA_SYNTHETIC_CAMERA");
    return v && *v && std::string(v) != "0";
}

}  // namespace

std::shared_ptr<V4l2Io> system_v4l2_io() { return std::make_shared<SystemV4l2Io>(); }

std::vector<CameraInfo> list_v4l2_cameras(V4l2Io& io) {
    std::vector<CameraInfo> out;
    for (auto const& path : io.device_paths())
        if (auto info = describe(io, path)) out.push_back(*info);
    return out;
}

Result<std::unique_ptr<CameraSource>> open_v4l2_camera(std::shared_ptr<V4l2Io> io, std::string const& path) {
    auto camera = std::make_unique<V4l2Camera>(std::move(io), path);
    TRY_VOID(camera->open());
    return std::unique_ptr<CameraSource>(std::move(camera));
}

Result<std::vector<CameraInfo>> list_cameras() {
    std::vector<CameraInfo> out;
    if (synthetic_enabled()) out.push_back({kSyntheticCameraId, "Synthetic Camera", false, ""});
    auto io = system_v4l2_io();
    for (auto& c : list_v4l2_cameras(*io)) out.push_back(std::move(c));
    if (!out.empty()) out.front().is_default = true;
    return out;
}

Result<std::unique_ptr<CameraSource>> open_camera(std::string const& id) {
    auto cameras = TRY(list_cameras());
    CameraInfo const* chosen = nullptr;
    if (id.empty()) {
        if (cameras.empty()) return fail("No default camera device is available.");
        chosen = &cameras.front();
    } else {
        for (auto const& c : cameras)
            if (c.id == id) chosen = &c;
        if (!chosen) return fail("Selected camera device not found: {}", id);
    }
    if (chosen->id == kSyntheticCameraId) return make_synthetic_camera({});
    return open_v4l2_camera(system_v4l2_io(), chosen->path);
}

}  // namespace platform::capture
