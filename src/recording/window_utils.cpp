#include "src/recording/window_utils.h"

#include <cstdio>
#include <string>
#include <vector>

namespace fendra::recording::window_utils {

namespace {
constexpr std::string_view kOverlayPrefix = "main-custom-area-overlay-";
}

void close_custom_area_overlay_windows_impl(platform::shell::App& app) {
    std::vector<std::string> labels;
    for (auto const& w : app.windows())
        if (std::string_view(w.label).starts_with(kOverlayPrefix)) labels.push_back(w.label);
    for (auto const& label : labels) {
        bool still_open = false;
        for (auto const& w : app.windows()) still_open = still_open || w.label == label;
        if (!still_open) continue;
        if (auto closed = app.close_window(label); !closed) {
            std::fprintf(stderr, "[screen-capture] failed to close custom area overlay window %s: %s\n", label.c_str(),
                         closed.error().c_str());
            (void)app.destroy_window(label);
        }
    }
}

}  // namespace fendra::recording::window_utils
