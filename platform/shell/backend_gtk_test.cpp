#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/net/testing/test_server.h"
#include "platform/process/process.h"
#include "platform/shell/app.h"
#include "platform/shell/backend_gtk.h"
#include "platform/shell/gtk/single_instance.h"
#include "platform/shell/gtk/test_display.h"

namespace platform::shell {
namespace {

using namespace std::chrono_literals;

// Values the page or the shell hand to the test, awaited by name.
class Reports {
public:
    void put(std::string const& name, Json value) {
        {
            std::lock_guard lock(m_mutex);
            m_values[name] = std::move(value);
        }
        m_cv.notify_all();
    }
    std::optional<Json> wait(std::string const& name, std::chrono::seconds timeout = 60s) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [&] { return m_values.contains(name); })) return std::nullopt;
        return m_values[name];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Json> m_values;
};

Context gui_context(std::filesystem::path const& dir) {
    Context context;
    context.config.product_name = "Fendra";
    context.config.version = "1.2.3";
    context.config.identifier = "dev.test.gui";
    context.config.windows = {WindowConfig{"main", "index.html", "Fendra", 800, 600, true}};
    context.config.asset_scope = {"$APPDATA/**/*", "$APPDATA/projects/**/*"};
    context.args = {"fendra"};
    context.paths.app_data_dir = dir / "data";
    context.paths.app_config_dir = dir / "config";
    context.paths.app_log_dir = dir / "logs";
    return context;
}

std::string run_tool(std::string program, std::vector<std::string> args) {
    auto out = process::run(process::Command{.program = std::move(program), .args = std::move(args)});
    if (!out) return "error: " + out.error();
    auto text = out->stdout_bytes;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::filesystem::path artifact(std::string const& name) {
    auto dir = std::filesystem::path(FENDRA_BUILD_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir / name;
}

constexpr char const* kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head>
<body style="background:#2b6cb0;color:white;font:24px sans-serif"><h1>Bridge test page</h1>
<script>
(async () => {
  const f = window.__FENDRA__;
  const r = { label: f.windowLabel };
  try {
    r.echo = await f.invoke('echo', { a: 1, s: 'é' });
    try { await f.invoke('no_such_command', {}); r.rejected = null; } catch (e) { r.rejected = e; }
    try { await f.invoke('fails', {}); r.failed = null; } catch (e) { r.failed = e; }
    const order = [];
    await Promise.all([
      f.invoke('later', { n: 1 }).then((v) => order.push(v)),
      f.invoke('echo', { n: 2 }).then((v) => order.push(v.n)),
    ]);
    r.order = order;
    r.bytes = await f.invoke('bytes', new Uint8Array([1, 2, 255]));
    const got = new Promise((resolve) => { const off = f.listen('ping', (e) => { off(); resolve(e); }); });
    await f.invoke('emit_ping', {});
    r.event = await got;
    const paths = await f.invoke('paths', {});
    r.assets = {};
    for (const [k, v] of Object.entries(paths)) {
      try {
        const res = await fetch(f.convertFileSrc(v));
        r.assets[k] = res.status + (res.status === 200 ? ' ' + (await res.text()) : '');
      } catch (e) { r.assets[k] = 'error ' + e; }
    }
    r.missing = (await fetch('/nothing.js')).status;
    r.script = (await fetch('/app.js')).status;
  } catch (e) { r.failure = String(e); }
  await f.invoke('report', { name: 'page', value: r });
})();
</script></body></html>
)HTML";

TEST(GtkShellGui, PageCallsCommandsReceivesEventsAndLoadsOnlyScopedAssets) {
    auto display = testing::TestDisplay::ensure();
    ASSERT_TRUE(display) << display.error();
    auto dir = fs::TempDir::create("gtk-shell");
    ASSERT_TRUE(dir);
    auto base = std::filesystem::canonical(dir->path());
    auto data = base / "data";
    std::filesystem::create_directories(data / "projects" / "p1");
    std::ofstream(data / "projects" / "p1" / "note.txt") << "inside";
    std::ofstream(data / "projects" / "p1" / "a b%20ü.txt") << "spaced";
    std::ofstream(base / "outside.txt") << "secret";
    std::filesystem::create_symlink(base / "outside.txt", data / "escape.txt");

    Reports reports;
    std::mutex held_mutex;
    Responder held_later;
    std::vector<std::thread> helpers;

    Builder builder;
    builder.invoke_handler([&](App& app, Invocation& inv) {
        auto const& cmd = inv.command;
        if (cmd == "echo") {
            inv.responder.resolve(inv.payload.json);
            if (inv.payload.json.value("n", 0) == 2) {
                // The earlier call is answered after this one, from another thread.
                helpers.emplace_back([&] {
                    std::lock_guard lock(held_mutex);
                    held_later.resolve(Json(1));
                });
            }
        } else if (cmd == "later") {
            std::lock_guard lock(held_mutex);
            held_later = inv.responder;
        } else if (cmd == "fails") {
            inv.responder.reject(Json("it went wrong"));
        } else if (cmd == "bytes") {
            inv.responder.resolve(inv.payload.is_bytes ? Json(inv.payload.bytes) : Json("not bytes"));
        } else if (cmd == "emit_ping") {
            inv.responder.resolve(Json());
            helpers.emplace_back([&app] { app.emit("ping", Json{{"n", 7}}); });
        } else if (cmd == "paths") {
            inv.responder.resolve(Json{{"inside", (data / "projects/p1/note.txt").string()},
                                       {"spaced", (data / "projects/p1/a b%20ü.txt").string()},
                                       {"dotdot", (data / "projects/../../outside.txt").string()},
                                       {"link", (data / "escape.txt").string()},
                                       {"outside", (base / "outside.txt").string()},
                                       {"missing", (data / "none.txt").string()}});
        } else if (cmd == "report") {
            reports.put(inv.payload.json["name"].get<std::string>(), inv.payload.json["value"]);
            inv.responder.resolve(Json());
        } else {
            return false;
        }
        return true;
    });
    auto pack = AssetPack::parse_owned(AssetPack::build({{"index.html", kBridgePage}, {"app.js", "1;"}}));
    ASSERT_TRUE(pack) << pack.error();
    auto assets = std::make_shared<AssetPack const>(std::move(*pack));
    auto backend = make_gtk_backend(GtkBackendOptions{.assets = assets, .single_instance = false});
    ASSERT_TRUE(backend) << backend.error();
    auto app = builder.build(gui_context(base), std::move(*backend));
    ASSERT_TRUE(app) << app.error();

    std::optional<Json> page, evaluated;
    std::string title_window, role, screenshot;
    std::thread driver([&] {
        page = reports.wait("page");
        (*app)->run_on_main_thread([&] {
            (void)(*app)->eval("main",
                               "window.__FENDRA__.invoke('report', {name: 'eval', value: document.title + ' ' + "
                               "window.innerWidth + 'x' + window.innerHeight})");
        });
        evaluated = reports.wait("eval", 30s);
        title_window = run_tool("xdotool", {"search", "--name", "^Fendra$"});
        role = run_tool("xprop", {"-id", title_window, "WM_WINDOW_ROLE"});
        auto shot = artifact("gtk-bridge-window.png");
        screenshot = run_tool("import", {"-window", "root", shot.string()});
        (*app)->exit(0);
    });
    auto code = (*app)->run();
    driver.join();
    for (auto& t : helpers) t.join();
    ASSERT_TRUE(code) << code.error();

    ASSERT_TRUE(page) << "the page never reported";
    auto const& r = *page;
    EXPECT_FALSE(r.contains("failure")) << r.dump();
    EXPECT_EQ(r["label"], "main");
    EXPECT_EQ(r["echo"].dump(), R"({"a":1,"s":"é"})");
    EXPECT_EQ(r["rejected"], "Command no_such_command not found");
    EXPECT_EQ(r["failed"], "it went wrong");
    EXPECT_EQ(r["order"].dump(), "[2,1]");
    EXPECT_EQ(r["bytes"].dump(), "[1,2,255]");
    EXPECT_EQ(r["event"].dump(), R"({"event":"ping","windowLabel":"main","payload":{"n":7}})");
    auto const& a = r["assets"];
    EXPECT_EQ(a["inside"], "200 inside") << a.dump();
    EXPECT_EQ(a["spaced"], "200 spaced") << a.dump();
    EXPECT_EQ(a["dotdot"], "403") << a.dump();
    EXPECT_EQ(a["link"], "403") << a.dump();
    EXPECT_EQ(a["outside"], "403") << a.dump();
    EXPECT_EQ(a["missing"], "404") << a.dump();
    EXPECT_EQ(r["missing"], 404);
    EXPECT_EQ(r["script"], 200);

    ASSERT_TRUE(evaluated) << "the evaluated script never reported";
    EXPECT_EQ(*evaluated, "bridge test 800x600");
    EXPECT_FALSE(title_window.empty());
    EXPECT_NE(role.find("\"main\""), std::string::npos) << role;
    EXPECT_TRUE(screenshot.empty()) << screenshot;
}

// A page of another origin, reached by navigating the app's web view, gets no command bridge:
// neither the bridge script nor an answer through the message handler that stays behind.
TEST(GtkShellGui, APageOfAnotherOriginGetsNoBridge) {
    auto display = testing::TestDisplay::ensure();
    ASSERT_TRUE(display) << display.error();
    auto dir = fs::TempDir::create("gtk-origin");
    ASSERT_TRUE(dir);
    std::promise<std::string> result;
    auto result_future = result.get_future();
    std::once_flag once;
    auto foreign = net::TestHttpServer::start([&](net::TestRequest const& r) {
        if (r.path.starts_with("/result?")) {
            std::call_once(once, [&] { result.set_value(r.path.substr(8)); });
            return net::TestResponse{.status = 204};
        }
        return net::TestResponse{
            .headers = {{"Content-Type", "text/html"}},
            .body = R"HTML(<!doctype html><html><body><script>
(async () => {
  const r = {bridge: typeof window.__FENDRA__};
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fendra;
    r.handler = typeof h;
    if (h) r.answer = String(await h.postMessage(JSON.stringify({cmd: 'report', payload: {name: 'foreign'}})));
  } catch (e) { r.refused = String(e && e.message || e); }
  fetch('/result?' + encodeURIComponent(JSON.stringify(r)));
})();
</script></body></html>)HTML"};
    });
    ASSERT_TRUE(foreign);
    std::atomic<int> reached{0};
    Builder builder;
    builder.invoke_handler([&](App&, Invocation& inv) {
        ++reached;
        inv.responder.resolve(Json("reached"));
        return true;
    });
    std::string page = "<!doctype html><html><body><script>location.href = '" + (*foreign)->base_url() +
                       "/page';</script></body></html>";
    auto pack = AssetPack::parse_owned(AssetPack::build({{"index.html", page}}));
    ASSERT_TRUE(pack) << pack.error();
    auto backend = make_gtk_backend(GtkBackendOptions{
        .assets = std::make_shared<AssetPack const>(std::move(*pack)), .single_instance = false});
    ASSERT_TRUE(backend) << backend.error();
    auto app = builder.build(gui_context(std::filesystem::canonical(dir->path())), std::move(*backend));
    ASSERT_TRUE(app) << app.error();
    std::string said;
    std::thread driver([&] {
        if (result_future.wait_for(60s) == std::future_status::ready) said = result_future.get();
        (*app)->exit(0);
    });
    auto code = (*app)->run();
    driver.join();
    ASSERT_TRUE(code) << code.error();
    ASSERT_FALSE(said.empty()) << "the foreign page never reported";
    std::string decoded;
    for (std::size_t i = 0; i < said.size(); ++i) {
        if (said[i] == '%' && i + 2 < said.size()) {
            decoded.push_back(static_cast<char>(std::stoi(said.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(said[i]);
        }
    }
    auto r = Json::parse(decoded, nullptr, false);
    ASSERT_TRUE(r.is_object()) << decoded;
    EXPECT_EQ(r["bridge"], "undefined") << decoded;
    // The handler stays in the page's world; its answer is the refusal.
    if (r["handler"] == "object") {
        EXPECT_EQ(r["answer"], R"({"ok":false,"value":"the command bridge serves only pages of app://"})") << decoded;
    }
    EXPECT_EQ(reached.load(), 0);
}

TEST(GtkShellGui, MenuItemsEmitEventsClipboardAndReopen) {
    auto display = testing::TestDisplay::ensure();
    ASSERT_TRUE(display) << display.error();
    auto dir = fs::TempDir::create("gtk-shell");
    ASSERT_TRUE(dir);
    auto socket = dir->path() / "instance";
    Reports reports;
    std::atomic<int> menu_events{0};

    Builder builder;
    builder.on_menu_event([&](App& app, MenuEvent const& event) {
        int n = ++menu_events;
        auto created = app.create_window(WindowConfig{fmt::format("main-{}", n), "/", "Fendra", 800, 600, true});
        reports.put(fmt::format("menu-{}", n), Json{{"id", event.id}, {"created", created.has_value()}});
    });
    builder.setup([](App& app) -> Result<void> {
        Menu menu;
        menu.submenus.push_back(Submenu{"Fendra", std::nullopt,
                                        {MenuItem::standard_item(StandardItem::About), MenuItem::separator(),
                                         MenuItem::standard_item(StandardItem::Services), MenuItem::separator(),
                                         MenuItem::standard_item(StandardItem::Quit)}});
        menu.submenus.push_back(Submenu{"File", std::nullopt,
                                        {MenuItem::custom("new-window", "New Window", "CmdOrCtrl+N"),
                                         MenuItem::separator(), MenuItem::standard_item(StandardItem::CloseWindow)}});
        return app.set_menu(menu);
    });
    auto backend = make_gtk_backend(GtkBackendOptions{.instance_socket = socket});
    ASSERT_TRUE(backend) << backend.error();
    auto app = builder.build(gui_context(dir->path()), std::move(*backend));
    ASSERT_TRUE(app) << app.error();

    std::optional<Json> menu_event, reopened;
    std::vector<WindowInfo> after_menu, after_reopen;
    std::string clipboard, screenshot;
    Result<bool> signalled = false;
    Result<void> invalid_menu;
    std::thread driver([&] {
        auto id = run_tool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Fendra$"});
        run_tool("xdotool", {"windowfocus", "--sync", id});
        run_tool("xdotool", {"key", "--clearmodifiers", "ctrl+n"});
        menu_event = reports.wait("menu-1", 30s);
        after_menu = (*app)->windows();

        std::promise<Result<void>> written;
        (*app)->run_on_main_thread([&] {
            written.set_value((*app)->write_clipboard_text("Grüße from the clipboard"));
            Menu bad;
            bad.submenus.push_back(Submenu{"File", std::nullopt, {MenuItem::custom("x", "X", "CmdOrCtrl+Nope+Q")}});
            invalid_menu = (*app)->set_menu(bad);
        });
        if (auto done = written.get_future().get(); !done) clipboard = "write failed: " + done.error();
        else clipboard = run_tool("xclip", {"-o", "-selection", "clipboard"});

        screenshot = run_tool("import", {"-window", "root", artifact("gtk-menu-windows.png").string()});

        std::promise<void> hidden;
        (*app)->run_on_main_thread([&] {
            for (auto& w : (*app)->windows()) (void)(*app)->hide_window(w.label);
            hidden.set_value();
        });
        hidden.get_future().get();
        signalled = signal_instance(socket);
        reopened = reports.wait("reopen", 30s);
        after_reopen = (*app)->windows();
        (*app)->exit(0);
    });
    auto code = (*app)->run([&](App& a, RunEvent const& event) {
        if (event.kind != RunEvent::Kind::Reopen) return;
        if (!event.has_visible_windows) {
            auto windows = a.windows();
            (void)a.show_window(windows.front().label);
            (void)a.focus_window(windows.front().label);
        }
        reports.put("reopen", Json{{"had_visible", event.has_visible_windows}});
    });
    driver.join();
    ASSERT_TRUE(code) << code.error();

    ASSERT_TRUE(menu_event) << "Ctrl+N never reached the menu";
    EXPECT_EQ((*menu_event)["id"], "new-window");
    EXPECT_EQ((*menu_event)["created"], true);
    ASSERT_EQ(after_menu.size(), 2u);
    EXPECT_EQ(after_menu[1].label, "main-1");
    EXPECT_EQ(clipboard, "Grüße from the clipboard");
    ASSERT_FALSE(invalid_menu);
    EXPECT_EQ(invalid_menu.error(), "invalid accelerator `CmdOrCtrl+Nope+Q`: unknown modifier Nope");
    EXPECT_TRUE(screenshot.empty()) << screenshot;

    ASSERT_TRUE(signalled) << signalled.error();
    EXPECT_TRUE(*signalled);
    ASSERT_TRUE(reopened) << "the second launch never reached the first";
    EXPECT_EQ((*reopened)["had_visible"], false);
    ASSERT_EQ(after_reopen.size(), 2u);
    EXPECT_TRUE(after_reopen[0].visible);
    EXPECT_FALSE(after_reopen[1].visible);
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the instance socket outlived the loop";
}

}  // namespace
}  // namespace platform::shell
