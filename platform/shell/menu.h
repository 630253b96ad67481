#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::shell {

// The system's predefined menu items; each backend maps them to its own actions.
enum class StandardItem {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
    Minimize,
    Maximize,
    Separator,
};

struct MenuItem {
    enum class Kind { Custom, Standard };
    Kind kind = Kind::Custom;
    StandardItem standard = StandardItem::Separator;  // for Kind::Standard
    std::string id;                                   // for Kind::Custom: reported in MenuEvent
    std::string label;
    std::string accelerator;  // "CmdOrCtrl+N": Ctrl on Linux
    bool enabled = true;

    static MenuItem custom(std::string id, std::string label, std::string accelerator = {}, bool enabled = true) {
        return MenuItem{Kind::Custom, StandardItem::Separator, std::move(id), std::move(label),
                        std::move(accelerator), enabled};
    }
    static MenuItem standard_item(StandardItem item) { return MenuItem{Kind::Standard, item, {}, {}, {}, true}; }
    static MenuItem separator() { return standard_item(StandardItem::Separator); }
};

struct Submenu {
    std::string title;
    std::optional<std::string> id;  // the reserved window-menu id, when it is the window menu
    std::vector<MenuItem> items;
};

struct Menu {
    std::vector<Submenu> submenus;
};

// A click on a custom menu item.
struct MenuEvent {
    std::string id;
};

}  // namespace platform::shell
