#include "src/app/windows_menu.h"
#include "platform/base/time.h"

#include <chrono>
#include <cstdio>

namespace fendra_lib {

using platform::shell::MenuItem;
using platform::shell::StandardItem;
using platform::shell::Submenu;

namespace {

// The shell's reserved id that makes a submenu the system's window menu.
constexpr char const* kWindowSubmenuId = "__shell_window_menu__";

void report(char const* format, std::string const& error) {
    std::fputs(fmt::format(fmt::runtime(format), error).c_str(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace

platform::Result<platform::shell::Menu> build_app_menu(platform::shell::App& app) {
    auto standard = [](StandardItem item) { return MenuItem::standard_item(item); };
    platform::shell::Menu menu;
    menu.submenus.push_back(Submenu{app.config().product_name, std::nullopt,
                                    {standard(StandardItem::About), MenuItem::separator(),
                                     standard(StandardItem::Services), MenuItem::separator(),
                                     standard(StandardItem::Hide), standard(StandardItem::HideOthers),
                                     standard(StandardItem::ShowAll), MenuItem::separator(),
                                     standard(StandardItem::Quit)}});
    menu.submenus.push_back(Submenu{"File", std::nullopt,
                                    {MenuItem::custom("new-window", "New Window", "CmdOrCtrl+N", true),
                                     MenuItem::separator(), standard(StandardItem::CloseWindow)}});
    menu.submenus.push_back(Submenu{"Edit", std::nullopt,
                                    {standard(StandardItem::Undo), standard(StandardItem::Redo), MenuItem::separator(),
                                     standard(StandardItem::Cut), standard(StandardItem::Copy),
                                     standard(StandardItem::Paste), standard(StandardItem::SelectAll)}});
    menu.submenus.push_back(Submenu{"View", std::nullopt, {standard(StandardItem::Fullscreen)}});
    menu.submenus.push_back(Submenu{"Window", std::string(kWindowSubmenuId),
                                    {standard(StandardItem::Minimize), standard(StandardItem::Maximize),
                                     MenuItem::separator(), standard(StandardItem::CloseWindow)}});
    return menu;
}

void handle_menu_event(platform::shell::App& app, platform::shell::MenuEvent const& event) {
    if (event.id != "new-window") return;
    if (auto created = create_main_window(app); !created) report("[menu] Failed to create new window: {}", created.error());
}

platform::Result<std::string> create_main_window(platform::shell::App& app) {
    auto ms = platform::unix_ms();
    auto sequence = NEXT_WINDOW_SEQUENCE.fetch_add(1);
    std::string label = fmt::format("main-{}-{}", ms, sequence);
    TRY_VOID(app.create_window(platform::shell::WindowConfig{label, "/", "Fendra", 800, 600, true}));
    return label;
}

void reveal_existing_window_or_create(platform::shell::App& app) {
    auto windows = app.windows();
    if (!windows.empty()) {
        auto const& label = windows.front().label;
        if (auto shown = app.show_window(label); !shown) report("[app] Failed to show existing window on reopen: {}", shown.error());
        if (auto focused = app.focus_window(label); !focused)
            report("[app] Failed to focus existing window on reopen: {}", focused.error());
        return;
    }
    auto created = create_main_window(app);
    if (!created) {
        report("[app] Failed to create new window on reopen: {}", created.error());
        return;
    }
    if (auto shown = app.show_window(*created); !shown) report("[app] Failed to show new window on reopen: {}", shown.error());
    if (auto focused = app.focus_window(*created); !focused)
        report("[app] Failed to focus new window on reopen: {}", focused.error());
}

void on_run_event(platform::shell::App& app, platform::shell::RunEvent const& event) {
    if (event.kind == platform::shell::RunEvent::Kind::Reopen && !event.has_visible_windows) {
        reveal_existing_window_or_create(app);
    }
}

}  // namespace fendra_lib
