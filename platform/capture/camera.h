#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/image.h"

// Cameras: V4L2 video capture devices, and a synthetic test-pattern camera listed only when
// FENDRA_SYNTHETIC_CAMERA is set.
namespace platform::capture {

struct CameraInfo {
    std::string id;    // the device's bus_info, else its path; "synthetic-camera"
    std::string name;  // the device's card name
    bool is_default = false;
    std::string path;  // /dev/videoN; empty for the synthetic camera
};

inline constexpr char kSyntheticCameraId[] = "synthetic-camera";

// One NV12 frame. `index` counts the source's frames from 0 (the synthetic camera's frame n
// carries n in its code); `monotonic_ns` is its CLOCK_MONOTONIC capture time.
struct CameraFrame {
    std::shared_ptr<media::Image const> image;
    std::int64_t index = 0;
    std::int64_t monotonic_ns = 0;
};

enum class CameraState { Running, Stopped, Failed };

struct CameraCallbacks {
    std::function<void(CameraFrame const&)> on_frame;
    // Failed carries the device's text ("the camera was unplugged: ...").
    std::function<void(CameraState, std::string const& detail)> on_state;
};

// A camera delivering frames on its own thread, one callback at a time, never inside start().
//
// Thread: start() and stop() on the owner thread; stop() joins the delivery thread, so it must
// not be called under a lock a callback takes. After stop() no callback runs.
class CameraSource {
public:
    virtual ~CameraSource() = default;
    virtual Result<void> start(CameraCallbacks callbacks) = 0;
    virtual void stop() = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int fps() const = 0;
    // Frames the device handed over that could not be used (short or flagged buffers, corrupt
    // compressed frames).
    virtual std::int64_t dropped() const = 0;
};

// The cameras in order: the synthetic one first when enabled, then /dev/video* devices that
// capture video. The first is the default.
Result<std::vector<CameraInfo>> list_cameras();

// The camera with this id; an empty id is the default camera.
// Errors: "No default camera device is available.", "Selected camera device not found: {id}",
// and the device's own ("cannot open {path}: {why}", "{path} offers neither YUYV nor MJPEG").
Result<std::unique_ptr<CameraSource>> open_camera(std::string const& id);

struct SyntheticCameraConfig {
    int width = 1280;
    int height = 720;
    int fps = 30;
};

// Frame n carries n as 32 blocks of 16 × 16 luma along its top edge (white = 1) and a block
// moving one step a frame; paced by the monotonic clock.
std::unique_ptr<CameraSource> make_synthetic_camera(SyntheticCameraConfig const& config);

// The system calls of V4L2 capture, so tests can drive a scripted device.
class V4l2Io {
public:
    virtual ~V4l2Io() = default;
    virtual int open(std::string const& path) = 0;  // -1 with errno on failure
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(std::size_t length, int fd, std::int64_t offset) = 0;  // MAP_FAILED on failure
    virtual int munmap(void* address, std::size_t length) = 0;
    // Waits up to timeout_ms for a frame: 1 ready, 0 timeout, -1 error.
    virtual int poll(int fd, int timeout_ms) = 0;
    // The device nodes to look at (/dev/video*).
    virtual std::vector<std::string> device_paths() = 0;
};

// The kernel's V4L2.
std::shared_ptr<V4l2Io> system_v4l2_io();

// The video capture devices among io's nodes.
std::vector<CameraInfo> list_v4l2_cameras(V4l2Io& io);

// Opens the device at `path`: YUYV, else MJPEG, at 1280 × 720 @ 30 when offered, else the
// device's current format; mmap streaming with four buffers.
Result<std::unique_ptr<CameraSource>> open_v4l2_camera(std::shared_ptr<V4l2Io> io, std::string const& path);

}  // namespace platform::capture
