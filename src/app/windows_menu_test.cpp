#include "src/app/windows_menu.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/shell/headless_driver.h"

namespace fendra_lib {
namespace {

using platform::shell::App;

std::unique_ptr<App> headless_app() {
    platform::shell::Context context;
    context.config.product_name = "Fendra";
    context.config.identifier = "dev.test.desktop";
    context.config.windows = {{"main", "index.html", "Fendra", 800, 600, true}};
    platform::shell::Builder builder;
    builder.on_menu_event(handle_menu_event);
    auto app = builder.build(std::move(context), platform::shell::make_headless_backend());
    VERIFY(app.has_value());
    return std::move(*app);
}

std::vector<std::string> labels(App& app) {
    std::vector<std::string> out;
    for (auto const& w : app.windows()) out.push_back(w.label + (w.visible ? "+" : "-") + (w.focused ? "f" : ""));
    return out;
}

// Runs fn on the app's main thread and waits for it.
template <class Fn>
void on_main(App& app, Fn&& fn) {
    std::promise<void> done;
    ASSERT_TRUE(app.run_on_main_thread([&] {
        fn();
        done.set_value();
    }));
    done.get_future().wait();
}

TEST(WindowsMenu, MenuBarHasTheFiveSubmenusInOrder) {
    auto app = headless_app();
    auto menu = build_app_menu(*app);
    ASSERT_TRUE(menu);
    std::vector<std::string> titles;
    for (auto const& s : menu->submenus) titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Fendra", "File", "Edit", "View", "Window"}));
    auto const& file = menu->submenus[1].items;
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[0].id, "new-window");
    EXPECT_EQ(file[0].label, "New Window");
    EXPECT_EQ(file[0].accelerator, "CmdOrCtrl+N");
    EXPECT_TRUE(menu->submenus[4].id.has_value());
    EXPECT_EQ(menu->submenus[0].items.size(), 9u);
    EXPECT_EQ(menu->submenus[2].items.size(), 7u);
}

TEST(WindowsMenu, NewWindowsCountFromOneAndReopenShowsOrCreates) {
    auto app = headless_app();
    platform::shell::HeadlessDriver driver(*app);
    driver.start(on_run_event);
    NEXT_WINDOW_SEQUENCE.store(1);
    on_main(*app, [&] {
        app->dispatch_menu_event({"new-window"});
        app->dispatch_menu_event({"new-window"});
        app->dispatch_menu_event({"something-else"});
    });
    auto windows = app->windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].label, "main");
    EXPECT_TRUE(windows[1].label.starts_with("main-") && windows[1].label.ends_with("-1")) << windows[1].label;
    EXPECT_TRUE(windows[2].label.ends_with("-2")) << windows[2].label;
    EXPECT_EQ(windows[1].url, "/");
    EXPECT_EQ(windows[1].title, "Fendra");

    // Only hidden windows: the first one is shown and focused, none is created.
    on_main(*app, [&] {
        for (auto const& w : app->windows()) EXPECT_TRUE(app->hide_window(w.label));
        app->dispatch_reopen();
    });
    auto after = labels(*app);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], "main+f");

    // A visible window: reopen does nothing.
    on_main(*app, [&] { app->dispatch_reopen(); });
    EXPECT_EQ(labels(*app).size(), 3u);

    // No window at all: a new one with the next sequence number, shown and focused.
    on_main(*app, [&] {
        for (auto const& w : app->windows()) EXPECT_TRUE(app->close_window(w.label));
        app->dispatch_reopen();
    });
    auto created = labels(*app);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(created[0].ends_with("-3+f")) << created[0];
}

}  // namespace
}  // namespace fendra_lib
