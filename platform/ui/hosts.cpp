#include <algorithm>

#include "platform/shell/app.h"
#include "platform/ui/gtk_host.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/window_host.h"

namespace platform::ui {

Result<std::shared_ptr<WindowHost>> window_host_for(shell::App& app, std::string const& label) {
    auto windows = app.windows();
    auto it = std::find_if(windows.begin(), windows.end(), [&](auto const& w) { return w.label == label; });
    if (it == windows.end()) return fail("window '{}' not found", label);
    if (auto handles = app.native_window(label); handles && handles->overlay && handles->window)
        return std::static_pointer_cast<WindowHost>(GtkHosts::instance().get_or_create(label, *handles));
    // The shell has no native windows here: the headless host of the label stands in.
    Size size{it->width > 0 ? it->width : 800, it->height > 0 ? it->height : 600};
    return std::static_pointer_cast<WindowHost>(HeadlessHosts::instance().get_or_create(label, size));
}

}  // namespace platform::ui
