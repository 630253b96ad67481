#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/app.h"

namespace fendra::commands {

// The capture media a permission state is asked for.
enum class CaptureMediaType { Audio, Video };

// What the privacy, permission and screen-capture commands ask of the host. This desktop has no
// privacy panes or capture permissions, so they stand on this: the program given a pane's URL
// (looked up on PATH), and states answered by providers. Tests register their own SystemHost as
// shared state before the first command; without one the defaults below answer.
//
// Thread: read by the commands on the main thread; providers must not block.
struct SystemHost {
    std::string privacy_pane_opener = "xdg-open";
    // The capture authorisation status as the system numbers it: 0 not determined, 1 restricted,
    // 2 denied, 3 authorized. Capture devices need no grant here.
    std::function<std::int64_t(CaptureMediaType)> media_authorization_status = [](CaptureMediaType) {
        return std::int64_t(3);
    };
    // Whether input monitoring and focus tracking are allowed; the X server grants them freely.
    std::function<bool()> accessibility_trusted = [] { return true; };
    // Whether the screen can be captured: true when an X display is named.
    std::function<bool()> screen_capture_access = [] {
        char const* display = std::getenv("DISPLAY");
        return display != nullptr && *display != '\0';
    };
};

// The host the commands use: the registered one, else the defaults.
std::shared_ptr<SystemHost const> system_host(platform::shell::App const& app);

// The name of a capture authorisation status ("not_determined", ..., "unknown").
std::string authorization_state_name(std::int64_t status);

}  // namespace fendra::commands
