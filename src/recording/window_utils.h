#pragma once

#include "platform/shell/app.h"

namespace fendra::recording::window_utils {

// Closes every window whose label begins with "main-custom-area-overlay-"; a window whose close
// request cannot be delivered is reported on stderr and asked to be destroyed instead. Never
// fails. Thread: the main thread (the shell's window calls).
void close_custom_area_overlay_windows_impl(platform::shell::App& app);

}  // namespace fendra::recording::window_utils
