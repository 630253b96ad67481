#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/capture/displays.h"
#include "platform/capture/frame_ring.h"

namespace platform::capture {

// End-of-stream reasons a source gives its ring.
inline constexpr char kScreenStopped[] = "stopped";
inline constexpr char kScreenWindowClosed[] = "the captured window was closed";
inline constexpr char kScreenDisplayLost[] = "the X display connection was lost";

// A screen source: a thread that ticks an absolute 1/fps monotonic clock (tick k at start +
// k/fps) and grabs one BGRX frame per tick into its ring. A tick that finds the ring full, or
// that comes a whole period late, counts as dropped; frames carry their tick index, so a gap in
// the indices is exactly the dropped ticks. The size is fixed at start (even sides).
//
// Thread: start() and stop() on the owner thread; frames are read from ring() by one consumer.
// After stop() returns the thread has ended and the ring is closed.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Starts the clock; the first tick is at the returned CLOCK_MONOTONIC time in ns.
    virtual Result<std::int64_t> start() = 0;
    virtual void stop() = 0;
    virtual FrameRing& ring() = 0;
    virtual int fps() const = 0;
};

enum class ScreenTargetKind { Display, Area, Window };

struct X11ScreenConfig {
    ScreenTargetKind kind = ScreenTargetKind::Display;
    Rect rect;                  // root pixels, for Display and Area
    std::uint64_t window = 0;   // X window id, for Window
    int fps = 30;
    bool draw_pointer = true;
    int ring_slots = 6;
};

// XShm grabs of the root rectangle (display, area), or the window's composite pixmap (a window:
// covering windows never show; a resized window is scaled into its start size). The pointer is
// drawn in from XFixes. A closed window or a lost server ends the stream with its reason.
// Errors: "cannot open the X display {}", "the X server has no {extension} extension",
// "window {id} does not exist", "window {id} is not viewable", "capture size {w}x{h} is too small".
Result<std::unique_ptr<ScreenSource>> open_x11_screen_source(X11ScreenConfig const& config);

struct SyntheticScreenConfig {
    int width = 320, height = 240, fps = 30;
    int ring_slots = 6;
    // Extra time spent per tick, to make the source late.
    std::int64_t work_ns = 0;
};

// Frame n carries n (little-endian, 32 bits) in the blue bytes of its first 32 pixels, one bit a
// pixel (0 or 255), and a flat grey elsewhere; for tests of everything after the grab.
std::unique_ptr<ScreenSource> make_synthetic_screen_source(SyntheticScreenConfig const& config);

// Reads the index a synthetic (or test-client) frame carries in its first 32 pixels' blue bytes.
std::int64_t read_frame_code(media::ImageView const& bgrx);

// Writes `index` into a BGRX picture the way read_frame_code reads it.
void write_frame_code(media::ImageView const& bgrx, std::int64_t index);

// Even sizes: rounds a capture size down to even sides.
inline int even_down(int v) { return v & ~1; }

}  // namespace platform::capture
