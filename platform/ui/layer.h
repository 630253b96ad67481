#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/image.h"
#include "platform/ui/geometry.h"

// A retained layer tree, drawn by platform/ui's one cairo drawing for every backend. Frames are
// in the superlayer's coordinates (origin bottom-left, y up).
//
// Thread: main thread only, like the views that own the layers.
namespace platform::ui {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
    bool operator==(Color const&) const = default;
    static Color black(double alpha = 1) { return {0, 0, 0, alpha}; }
    static Color white(double alpha = 1) { return {1, 1, 1, alpha}; }
};

// Property changes in a transaction; opacity changes made while an animating transaction is open
// fade over its duration, every other change is immediate. The default (no transaction open, or
// actions disabled) is immediate too, as the overlay never relies on implicit animation.
class Transaction {
public:
    static void begin();
    static void commit();
    static void set_disable_actions(bool disabled);
    static void set_animation_duration(double seconds);
    // The duration an opacity change should fade over now: 0 unless an animating transaction is open.
    static double current_fade_duration();
};

// Runs body inside a transaction with actions disabled.
template <class Fn>
void with_disabled_actions(Fn&& body) {
    Transaction::begin();
    Transaction::set_disable_actions(true);
    body();
    Transaction::commit();
}

// A value that can fade: the target and, while fading, where it started and when.
struct FadingValue {
    double from = 1;
    double to = 1;
    double start = 0;
    double duration = 0;
    // Sets the target, fading from the value shown now when a fade duration is current.
    void set(double value, double now, double fade_duration);
    double at(double now) const;
};

enum class LayerKind { Plain, Display };

class Layer : public std::enable_shared_from_this<Layer> {
public:
    explicit Layer(std::string layer_name = {}) : name(std::move(layer_name)) {}
    virtual ~Layer() = default;
    Layer(Layer const&) = delete;
    Layer& operator=(Layer const&) = delete;

    virtual LayerKind kind() const { return LayerKind::Plain; }

    std::string name;
    Rect frame;
    double z = 0;
    bool hidden = false;
    std::shared_ptr<media::Image const> contents;  // Rgba, drawn stretched over the bounds
    double contents_scale = 1;
    double corner_radius = 0;
    bool masks_to_bounds = false;
    double border_width = 0;
    Color border_color = Color::black(1);
    std::optional<Color> background;
    Color shadow_color = Color::black(1);
    double shadow_opacity = 0;
    double shadow_radius = 3;
    Point shadow_offset{0, -3};

    // Opacity, faded when an animating transaction is open.
    void set_opacity(double value);
    double opacity() const { return m_opacity.to; }
    double presented_opacity(double now) const { return m_opacity.at(now); }

    Rect bounds() const { return {0, 0, frame.width, frame.height}; }

    // Sublayers in insertion order (drawn by z, then insertion).
    std::vector<std::shared_ptr<Layer>> const& sublayers() const { return m_sublayers; }
    void add_sublayer(std::shared_ptr<Layer> layer);
    void remove_from_superlayer();
    void remove_all_sublayers();
    Layer* superlayer() const { return m_superlayer; }
    // The first sublayer with the name, or null.
    std::shared_ptr<Layer> sublayer_named(std::string const& wanted) const;

    // The drawing's premultiplied copy of `contents`, made once per image.
    struct ContentsCache {
        std::weak_ptr<media::Image const> source;
        std::shared_ptr<void> surface;
    };
    mutable ContentsCache contents_cache;

private:
    FadingValue m_opacity;
    std::vector<std::shared_ptr<Layer>> m_sublayers;
    Layer* m_superlayer = nullptr;
};

enum class VideoGravity { ResizeAspect, ResizeAspectFill };

// A layer that shows decoded NV12 frames. One frame at a time: a frame enqueued before the last
// one was drawn is taken only when the caller asks whether more can come and hears yes.
class DisplayLayer final : public Layer {
public:
    explicit DisplayLayer(std::string layer_name = {}) : Layer(std::move(layer_name)) {}
    LayerKind kind() const override { return LayerKind::Display; }

    VideoGravity gravity = VideoGravity::ResizeAspect;

    // The frame to show from the next drawing on; rotation in degrees clockwise (0, 90, 180, 270)
    // turns the stored picture upright.
    void enqueue(std::shared_ptr<media::Image const> nv12, std::uint64_t pts_ms, int rotation_degrees);
    // True when the previous frame has been drawn (or none is waiting).
    bool is_ready_for_more_media_data() const { return !m_pending; }
    // Drops the shown and the waiting frame.
    void flush_and_remove_image();

    struct Frame {
        std::shared_ptr<media::Image const> image;
        std::uint64_t pts_ms = 0;
        int rotation_degrees = 0;
    };
    std::optional<Frame> const& current_frame() const { return m_frame; }
    // Upright size of the current frame, or none.
    std::optional<Size> upright_size() const;

    // Drawn-frame observer: the frame's pts and the animation clock's time of the drawing.
    using DrawObserver = std::function<void(std::uint64_t pts_ms, double drawn_at)>;
    void set_draw_observer(DrawObserver observer) { m_observer = std::move(observer); }

    // Called by the drawing once it drew the current frame.
    void mark_drawn(double now);

    // The converted picture, kept while the same frame is drawn at the same device size.
    struct Converted {
        media::Image const* source = nullptr;
        int device_width = 0;
        int device_height = 0;
        std::shared_ptr<void> surface;  // cairo surface, owned by the drawing
    };
    Converted& converted() { return m_converted; }

private:
    std::optional<Frame> m_frame;
    bool m_pending = false;
    DrawObserver m_observer;
    Converted m_converted;
};

}  // namespace platform::ui
