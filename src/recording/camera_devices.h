#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fendra::recording {

struct ScreenCameraInputDevice {
    std::string id;
    std::string name;
    bool is_default = false;
    bool operator==(ScreenCameraInputDevice const&) const = default;
};

// The cameras of ffmpeg's device listing (`ffmpeg -sources v4l2`): lines "* /dev/video0 [Name]"
// or "  /dev/video1 [Name]", the starred one the default; the id is the device path. Other lines
// are passed over.
std::vector<ScreenCameraInputDevice> parse_avfoundation_video_devices(std::string_view text);

}  // namespace fendra::recording
