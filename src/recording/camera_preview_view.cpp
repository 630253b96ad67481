#include "src/recording/camera_preview_view.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/window_host.h"

namespace fendra::macos_camera_preview {

namespace ui = platform::ui;

CameraPreviewView::CameraPreviewView() = default;

bool CameraPreviewView::inside_circle(ui::Point p) const {
    auto const b = bounds();
    double const w = std::max(b.width, 1.0), h = std::max(b.height, 1.0);
    double const r = std::min(w, h) / 2;
    double const dx = p.x - w / 2, dy = p.y - h / 2;
    return dx * dx + dy * dy <= r * r;
}

ui::View* CameraPreviewView::hit_test(ui::Point point_in_superview) {
    if (hidden()) return nullptr;
    ui::Point const local{point_in_superview.x - frame().x, point_in_superview.y - frame().y};
    return inside_circle(local) ? this : nullptr;
}

// The circle as one-point rows, so a window's input shape matches the hit test.
std::vector<ui::Rect> CameraPreviewView::hit_regions() const {
    std::vector<ui::Rect> rows;
    if (hidden()) return rows;
    auto const b = bounds();
    double const w = std::max(b.width, 1.0), h = std::max(b.height, 1.0);
    double const r = std::min(w, h) / 2;
    for (double y = std::floor(h / 2 - r); y < h / 2 + r; y += 1) {
        double const mid = y + 0.5 - h / 2;
        double const half = std::sqrt(std::max(0.0, r * r - mid * mid));
        if (half <= 0) continue;
        rows.push_back({w / 2 - half, y, 2 * half, 1});
    }
    return rows;
}

void CameraPreviewView::mouse_down(ui::MouseEvent const&) {
    if (auto* host = window()) host->begin_window_drag();
}

void CameraPreviewView::configure_circle_mask(double diameter) {
    layer().corner_radius = std::max(diameter, 1.0) / 2;
    layer().masks_to_bounds = true;
}

std::shared_ptr<ui::DisplayLayer> CameraPreviewView::attach_preview_layer() {
    if (m_layer) m_layer->remove_from_superlayer();
    m_layer = std::make_shared<ui::DisplayLayer>("camera-preview");
    m_layer->gravity = ui::VideoGravity::ResizeAspectFill;
    m_layer->frame = bounds();
    auto drawn = m_drawn;
    m_layer->set_draw_observer([drawn](std::uint64_t, double) { drawn->store(true); });
    layer().add_sublayer(m_layer);
    return m_layer;
}

}  // namespace fendra::macos_camera_preview
