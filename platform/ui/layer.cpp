#include "platform/ui/layer.h"

#include <algorithm>
#include <vector>

#include "platform/ui/clock.h"

namespace platform::ui {

namespace {

struct TransactionFrame {
    bool disable_actions = false;
    double duration = 0;
};

// Main thread only, like the layers.
std::vector<TransactionFrame>& transaction_stack() {
    static auto* stack = new std::vector<TransactionFrame>;  // never destroyed: used until exit
    return *stack;
}

std::shared_ptr<Clock>& clock_slot() {
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());  // never destroyed
    return *clock;
}

}  // namespace

Clock& animation_clock() { return *clock_slot(); }

void set_animation_clock(std::shared_ptr<Clock> clock) {
    clock_slot() = clock ? std::move(clock) : std::make_shared<SteadyClock>();
}

void Transaction::begin() { transaction_stack().push_back({}); }

void Transaction::commit() {
    if (!transaction_stack().empty()) transaction_stack().pop_back();
}

void Transaction::set_disable_actions(bool disabled) {
    if (!transaction_stack().empty()) transaction_stack().back().disable_actions = disabled;
}

void Transaction::set_animation_duration(double seconds) {
    if (!transaction_stack().empty()) transaction_stack().back().duration = seconds;
}

double Transaction::current_fade_duration() {
    auto const& stack = transaction_stack();
    // The innermost transaction decides; a disabled one inside an animating one stops the fade.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (it->disable_actions) return 0;
        if (it->duration > 0) return it->duration;
    }
    return 0;
}

void FadingValue::set(double value, double now, double fade_duration) {
    double shown = at(now);
    to = value;
    if (fade_duration > 0 && shown != value) {
        from = shown;
        start = now;
        duration = fade_duration;
    } else {
        from = value;
        duration = 0;
    }
}

double FadingValue::at(double now) const {
    if (duration <= 0 || now >= start + duration) return to;
    if (now <= start) return from;
    double t = (now - start) / duration;
    return from + (to - from) * t;
}

void Layer::set_opacity(double value) {
    m_opacity.set(std::clamp(value, 0.0, 1.0), animation_clock().now(), Transaction::current_fade_duration());
}

void Layer::add_sublayer(std::shared_ptr<Layer> layer) {
    if (!layer || layer.get() == this) return;
    layer->remove_from_superlayer();
    layer->m_superlayer = this;
    m_sublayers.push_back(std::move(layer));
}

void Layer::remove_from_superlayer() {
    if (!m_superlayer) return;
    auto& siblings = m_superlayer->m_sublayers;
    auto keep = shared_from_this();  // the erase below may drop the last owner
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [this](auto const& l) { return l.get() == this; }),
                   siblings.end());
    m_superlayer = nullptr;
}

void Layer::remove_all_sublayers() {
    // Copied first: each removal edits the list.
    auto copy = m_sublayers;
    for (auto& layer : copy) layer->remove_from_superlayer();
}

std::shared_ptr<Layer> Layer::sublayer_named(std::string const& wanted) const {
    for (auto const& layer : m_sublayers)
        if (layer->name == wanted) return layer;
    return nullptr;
}

void DisplayLayer::enqueue(std::shared_ptr<media::Image const> nv12, std::uint64_t pts_ms, int rotation_degrees) {
    if (!nv12) return;
    int rotation = ((rotation_degrees % 360) + 360) % 360;
    m_frame = Frame{std::move(nv12), pts_ms, rotation};
    m_pending = true;
}

void DisplayLayer::flush_and_remove_image() {
    m_frame.reset();
    m_pending = false;
    m_converted = {};
}

std::optional<Size> DisplayLayer::upright_size() const {
    if (!m_frame) return std::nullopt;
    double w = m_frame->image->width(), h = m_frame->image->height();
    if (m_frame->rotation_degrees == 90 || m_frame->rotation_degrees == 270) std::swap(w, h);
    return Size{w, h};
}

void DisplayLayer::mark_drawn(double now) {
    if (!m_pending || !m_frame) return;
    m_pending = false;
    if (m_observer) m_observer(m_frame->pts_ms, now);
}

}  // namespace platform::ui
