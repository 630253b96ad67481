#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/shell/app.h"
#include "platform/shell/menu.h"

namespace fendra_lib {

// The sequence number of the next window opened from the menu or on reopen; starts at 1.
inline std::atomic<std::uint64_t> NEXT_WINDOW_SEQUENCE{1};

// The menu bar: the application submenu "Fendra", then "File", "Edit", "View" and "Window".
platform::Result<platform::shell::Menu> build_app_menu(platform::shell::App& app);

// Acts on the custom item "new-window"; other ids are the standard items' own business.
void handle_menu_event(platform::shell::App& app, platform::shell::MenuEvent const& event);

// Opens a main window labelled "main-{ms}-{sequence}" on the root page; answers its label.
platform::Result<std::string> create_main_window(platform::shell::App& app);

// For a reopen without a visible window: shows and focuses an existing window, or creates one.
void reveal_existing_window_or_create(platform::shell::App& app);

// The run-event callback: passes reopen events without a visible window on.
void on_run_event(platform::shell::App& app, platform::shell::RunEvent const& event);

}  // namespace fendra_lib
