#pragma once

#include <atomic>
#include <memory>

#include "platform/ui/layer.h"
#include "platform/ui/view.h"

namespace fendra::macos_camera_preview {

// The camera bubble's view: it fills the window's content view, shows the camera through an
// aspect-filling display layer, is masked to a circle, takes presses only inside the circle
// inscribed in its bounds and drags the window with them.
// Thread: main thread only, except `frame_drawn`, which any thread may read.
class CameraPreviewView final : public platform::ui::View {
public:
    CameraPreviewView();

    platform::ui::View* hit_test(platform::ui::Point point_in_superview) override;
    std::vector<platform::ui::Rect> hit_regions() const override;
    void mouse_down(platform::ui::MouseEvent const&) override;

    // Whether a point in view coordinates lies in the inscribed circle (edge included).
    bool inside_circle(platform::ui::Point p) const;
    // Corner radius max(diameter, 1) / 2, masking on.
    void configure_circle_mask(double diameter);

    // The display layer filling the view; attached by attach_preview_layer.
    std::shared_ptr<platform::ui::DisplayLayer> attach_preview_layer();
    std::shared_ptr<platform::ui::DisplayLayer> const& preview_layer() const { return m_layer; }

    // "Ready for display": a frame has been drawn.
    std::shared_ptr<std::atomic<bool>> const& frame_drawn() const { return m_drawn; }

private:
    std::shared_ptr<platform::ui::DisplayLayer> m_layer;
    std::shared_ptr<std::atomic<bool>> m_drawn = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace fendra::macos_camera_preview
