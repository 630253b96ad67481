#pragma once

#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/json/record.h"

// The camera bubble options that travel with a session's video configuration and with export
// requests. Plain values, read from JSON and never written back.
namespace fendra::previewserve::video_render {

struct CameraOverlayOptions {
    bool enabled = false;
    std::string bubble_position;
    // Size and padding are fractions of the frame's shorter side (0.24 = 24 %), whatever the
    // key names say.
    float bubble_size_percent = 0.0f;
    float bubble_padding_percent_min_side = 0.0f;
    bool operator==(CameraOverlayOptions const&) const = default;
};

// Every key is required; null is refused for each, extra keys are ignored.
inline auto const& json_schema(CameraOverlayOptions const*) {
    using T = CameraOverlayOptions;
    using platform::json::field;
    static auto const s =
        platform::json::record<T>("CameraOverlayOptions", field("enabled", &T::enabled),
                                  field("bubblePosition", &T::bubble_position),
                                  field("bubbleSizePercent", &T::bubble_size_percent),
                                  field("bubblePaddingPercentMinSide", &T::bubble_padding_percent_min_side))
            .without_array_form();
    return s;
}

// Reads an optional `cameraOverlay` value: null (or a missing value, passed as nullptr) means no
// options; anything else must be a whole CameraOverlayOptions object.
platform::Result<std::optional<CameraOverlayOptions>> read_camera_overlay(platform::json::Json const* value);

}  // namespace fendra::previewserve::video_render
