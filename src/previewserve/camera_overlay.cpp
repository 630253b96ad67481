#include "src/previewserve/camera_overlay.h"

namespace fendra::previewserve::video_render {

platform::Result<std::optional<CameraOverlayOptions>> read_camera_overlay(platform::json::Json const* value) {
    if (!value) return std::optional<CameraOverlayOptions>();
    return platform::json::read_value<std::optional<CameraOverlayOptions>>(*value);
}

}  // namespace fendra::previewserve::video_render
