#include "src/recording/camera_devices.h"

#include "platform/base/text.h"

namespace fendra::recording {

std::vector<ScreenCameraInputDevice> parse_avfoundation_video_devices(std::string_view text) {
    std::vector<ScreenCameraInputDevice> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = platform::trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        bool is_default = false;
        if (line.starts_with("*")) {
            is_default = true;
            line = platform::trim(line.substr(1));
        }
        auto open = line.find(" [");
        if (open == std::string_view::npos || !line.ends_with("]") || !line.starts_with("/")) continue;
        std::string_view const id = platform::trim(line.substr(0, open));
        std::string_view const name = line.substr(open + 2, line.size() - open - 3);
        if (id.empty() || id.find(' ') != std::string_view::npos) continue;
        out.push_back({std::string(id), std::string(name.empty() ? id : name), is_default});
    }
    return out;
}

}  // namespace fendra::recording
