#include "platform/shell/backend_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/shell/app.h"
#include "platform/shell/gtk/asset_scope.h"
#include "platform/shell/gtk/bridge_script.h"
#include "platform/shell/payload_nesting.h"
#include "platform/shell/gtk/single_instance.h"

namespace platform::shell {

namespace {

std::string dump_json(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Jobs for the main thread. It outlives the backend, because answers of commands still running
// on other threads carry it; after end() nothing runs any more.
//
// Thread: post() from any thread; drain() runs on the main thread. m_mutex guards the queue and
// the flags.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    void begin() {
        std::lock_guard lock(m_mutex);
        m_main_thread = std::this_thread::get_id();
        m_running = true;
    }

    bool post(std::function<void()> fn) {
        bool schedule = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended) return false;
            m_jobs.push_back(std::move(fn));
            schedule = !m_scheduled && m_running;
            if (schedule) m_scheduled = true;
        }
        if (schedule) schedule_drain();
        return true;
    }

    // Stops running jobs after the one now running (the loop is about to end).
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }

    // Ends the queue: nothing is accepted or run any more; queued jobs are dropped.
    void end() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            m_running = false;
            dropped.swap(m_jobs);
        }
    }

    bool is_main_thread() const {
        std::lock_guard lock(m_mutex);
        return m_running && std::this_thread::get_id() == m_main_thread;
    }

    // Starts draining jobs queued before the loop ran.
    void kick() {
        bool schedule = false;
        {
            std::lock_guard lock(m_mutex);
            schedule = !m_jobs.empty() && !m_scheduled;
            if (schedule) m_scheduled = true;
        }
        if (schedule) schedule_drain();
    }

private:
    void schedule_drain() {
        auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean { return (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain(); },
            self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    }

    // Runs the jobs queued when it started, so that a job posting jobs cannot starve window
    // events; continues later when more are waiting.
    gboolean drain() {
        std::size_t budget;
        {
            std::lock_guard lock(m_mutex);
            budget = m_jobs.size();
        }
        for (; budget > 0; --budget) {
            std::function<void()> job;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopped || m_ended || m_jobs.empty()) break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
        std::lock_guard lock(m_mutex);
        if (!m_jobs.empty() && !m_stopped && !m_ended) return G_SOURCE_CONTINUE;
        m_scheduled = false;
        return G_SOURCE_REMOVE;
    }

    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    std::thread::id m_main_thread;
    bool m_running = false;
    bool m_scheduled = false;
    bool m_stopped = false;
    bool m_ended = false;
};

// The answer path of one page call: the page's pending reply, answered once on the main thread.
// A call whose every responder copy is dropped unanswered is rejected, so no promise hangs.
//
// Thread: deliver() and the destructor may run on any thread; the reply is touched on the main
// thread only (m_mutex guards m_reply and m_context while ownership moves there).
class ReplySlot {
public:
    ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<MainQueue> queue)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))),
          m_queue(std::move(queue)) {}

    ~ReplySlot() {
        if (take().first) {
            send(Answer{false, Json("the command ended without an answer")});
        }
    }

    void deliver(Answer answer) { send(std::move(answer)); }

private:
    std::pair<WebKitScriptMessageReply*, JSCContext*> take() {
        std::lock_guard lock(m_mutex);
        return {m_reply, m_context};
    }

    void send(Answer answer) {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        {
            std::lock_guard lock(m_mutex);
            reply = std::exchange(m_reply, nullptr);
            context = std::exchange(m_context, nullptr);
        }
        if (!reply) return;
        std::string text = dump_json(Json{{"ok", answer.ok}, {"value", std::move(answer.value)}});
        auto finish = [reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (m_queue->is_main_thread()) {
            finish();
        } else if (!m_queue->post(finish)) {
            // The loop has ended: the page is gone with it, and its reply may only be released
            // on the main thread, so it is left to the process's end.
        }
    }

    std::mutex m_mutex;
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::shared_ptr<MainQueue> m_queue;
};

struct KeyChord {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// "CmdOrCtrl+Shift+N" and the like; the command key of other systems is Ctrl here.
Result<KeyChord> parse_accelerator(std::string const& text) {
    KeyChord chord;
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto plus = text.find('+', at);
        if (plus == at && plus + 1 == text.size()) plus = std::string::npos;  // "Ctrl++"
        if (plus == std::string::npos) plus = text.size();
        parts.push_back(text.substr(at, plus - at));
        at = plus + 1;
    }
    if (parts.empty() || parts.back().empty()) return fail("invalid accelerator `{}`", text);
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return s;
    };
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto part = lower(parts[i]);
        int mod = 0;
        if (part == "cmdorctrl" || part == "commandorcontrol" || part == "ctrl" || part == "control" ||
            part == "cmd" || part == "command") {
            mod = GDK_CONTROL_MASK;
        } else if (part == "shift") {
            mod = GDK_SHIFT_MASK;
        } else if (part == "alt" || part == "option") {
            mod = GDK_MOD1_MASK;
        } else if (part == "super" || part == "meta") {
            mod = GDK_SUPER_MASK;
        } else {
            return fail("invalid accelerator `{}`: unknown modifier {}", text, parts[i]);
        }
        chord.modifiers = GdkModifierType(chord.modifiers | mod);
    }
    auto const& key = parts.back();
    if (key.size() == 1) {
        chord.key = gdk_unicode_to_keyval(gunichar(std::tolower(static_cast<unsigned char>(key[0]))));
    } else {
        chord.key = gdk_keyval_from_name(key.c_str());
        if (chord.key == GDK_KEY_VoidSymbol) {
            auto capitalised = lower(key);
            capitalised[0] = char(std::toupper(static_cast<unsigned char>(capitalised[0])));
            chord.key = gdk_keyval_from_name(capitalised.c_str());
        }
    }
    if (chord.key == 0 || chord.key == GDK_KEY_VoidSymbol) return fail("invalid accelerator `{}`: unknown key", text);
    return chord;
}

// What a standard item is called and which keys it takes on this desktop. Items without a
// counterpart here (the services menu, hiding or showing other applications) are left out.
struct StandardSpec {
    StandardItem item;
    char const* label;  // "{}" is the product name
    char const* accelerator;
};

constexpr StandardSpec kStandardSpecs[] = {
    {StandardItem::About, "About {}", ""},
    {StandardItem::Hide, "Hide {}", "Ctrl+H"},
    {StandardItem::Quit, "Quit {}", "Ctrl+Q"},
    {StandardItem::CloseWindow, "Close Window", "Ctrl+W"},
    {StandardItem::Undo, "Undo", "Ctrl+Z"},
    {StandardItem::Redo, "Redo", "Ctrl+Shift+Z"},
    {StandardItem::Cut, "Cut", "Ctrl+X"},
    {StandardItem::Copy, "Copy", "Ctrl+C"},
    {StandardItem::Paste, "Paste", "Ctrl+V"},
    {StandardItem::SelectAll, "Select All", "Ctrl+A"},
    {StandardItem::Fullscreen, "Toggle Full Screen", "F11"},
    {StandardItem::Minimize, "Minimize", "Ctrl+M"},
    {StandardItem::Maximize, "Zoom", ""},
};

StandardSpec const* standard_spec(StandardItem item) {
    for (auto const& spec : kStandardSpecs)
        if (spec.item == item) return &spec;
    return nullptr;
}

void respond(WebKitURISchemeRequest* request, int status, std::string const& mime, GInputStream* stream,
             gint64 length) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // Pages of the front-end scheme fetch files by path across schemes; only our own web views
    // know the scheme at all, so any origin may read the answer.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void respond_bytes(WebKitURISchemeRequest* request, int status, std::string const& mime, std::string_view body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    respond(request, status, mime, stream, gint64(body.size()));
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

class GtkBackend;

struct WindowRecord {
    GtkBackend* backend = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* overlay = nullptr;  // wraps the web view, so native layers can draw above the page
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
};

// What a menu item acts on when activated.
struct ItemAction {
    GtkBackend* backend;
    std::string window_label;
    MenuItem item;
};

// Thread: see Backend. Windows, the menu and the instance server are main-thread state; m_queue
// is the thread-safe door in; m_snapshot (under m_snapshot_mutex) lets windows() answer from
// other threads.
class GtkBackend final : public Backend {
public:
    explicit GtkBackend(GtkBackendOptions options)
        : m_options(std::move(options)), m_queue(std::make_shared<MainQueue>()) {
        if (!m_options.assets) {
            m_options.assets = std::shared_ptr<AssetPack const>(&embedded_front_end(), [](AssetPack const*) {});
        }
        m_context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(m_context, kFrontEndScheme, on_front_end_request, this, nullptr);
        webkit_web_context_register_uri_scheme(m_context, kAssetScheme, on_asset_request, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(m_context);
        for (char const* scheme : {kFrontEndScheme, kAssetScheme}) {
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        }
    }

    ~GtkBackend() override {
        destroy_all_windows();
        if (m_instance_watch) g_source_remove(m_instance_watch);
        m_queue->end();
        g_object_unref(m_context);
    }

    void attach(App& app) override { m_app = &app; }

    int run(std::function<void()> on_start) override {
        VERIFY(m_app != nullptr);
        m_queue->begin();
        if (m_options.single_instance && claim_or_signal()) {
            m_queue->end();
            return 0;
        }
        m_loop = g_main_loop_new(nullptr, FALSE);
        m_queue->post(std::move(on_start));
        m_queue->kick();
        if (!m_quit) g_main_loop_run(m_loop);
        m_queue->stop();
        destroy_all_windows();
        if (m_instance_watch) {
            g_source_remove(m_instance_watch);
            m_instance_watch = 0;
        }
        m_instance.reset();
        m_queue->end();
        g_main_loop_unref(m_loop);
        m_loop = nullptr;
        return m_code;
    }

    bool post(std::function<void()> fn) override { return m_queue->post(std::move(fn)); }

    void quit(int code) override {
        if (m_quit) return;
        m_quit = true;
        m_code = code;
        m_queue->stop();
        if (m_loop) g_main_loop_quit(m_loop);
    }

    bool is_main_thread() const override { return m_queue->is_main_thread(); }

    Result<void> create_window(WindowConfig const& config) override {
        if (find(config.label)) return fail("a window with label `{}` already exists", config.label);
        auto record = std::make_unique<WindowRecord>();
        auto& r = *record;
        r.backend = this;
        r.config = config;

        r.content = webkit_user_content_manager_new();
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(r.content, kBridgeHandlerName,
                                                                                      nullptr)) {
            g_object_unref(r.content);
            return fail("could not register the command bridge of window {}", config.label);
        }
        std::string detailed = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
        g_signal_connect(r.content, detailed.c_str(), G_CALLBACK(on_script_message), &r);
        auto script = bridge_script(config.label);
        // Only pages of the app's own scheme get the bridge script (and handle_script_message
        // refuses messages from any other page).
        std::string own_pages = fmt::format("{}://*/*", kFrontEndScheme);
        char const* allow_list[] = {own_pages.c_str(), nullptr};
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(r.content, user_script);
        webkit_user_script_unref(user_script);

        r.view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", r.content, nullptr));
        r.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(r.window), config.title.c_str());
        // The role carries the label to the window system, so tools and tests can tell windows apart.
        gtk_window_set_role(GTK_WINDOW(r.window), config.label.c_str());
        r.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(r.window), r.box);
        r.overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(r.overlay), GTK_WIDGET(r.view));
        gtk_box_pack_end(GTK_BOX(r.box), r.overlay, TRUE, TRUE, 0);

        int bar_height = 0;
        if (m_menu) {
            auto bar = install_menubar(r, *m_menu);
            if (!bar) {
                gtk_widget_destroy(r.window);
                g_object_unref(r.content);
                return std::unexpected(bar.error());
            }
            bar_height = *bar;
        }
        // The configured size is the page's; the menu bar comes on top of it.
        gtk_window_set_default_size(GTK_WINDOW(r.window), int(config.width), int(config.height) + bar_height);

        g_signal_connect(r.window, "destroy", G_CALLBACK(on_window_destroyed), &r);
        g_signal_connect_swapped(r.window, "notify::visible", G_CALLBACK(on_window_changed), this);
        g_signal_connect_swapped(r.window, "notify::is-active", G_CALLBACK(on_window_changed), this);

        webkit_web_view_load_uri(r.view, front_end_url(config.url).c_str());
        gtk_widget_show_all(r.box);
        m_windows.push_back(std::move(record));
        if (config.visible) gtk_widget_show(r.window);
        refresh_snapshot();
        return {};
    }

    std::vector<WindowInfo> windows() const override {
        if (!is_main_thread()) {
            std::lock_guard lock(m_snapshot_mutex);
            return m_snapshot;
        }
        return current_windows();
    }

    std::optional<NativeWindow> native_window(std::string const& label) const override {
        auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](auto const& r) { return r->config.label == label; });
        if (it == m_windows.end()) return std::nullopt;
        auto& r = **it;
        NativeWindow handles{r.overlay, r.window, 0};
        if (auto* window = gtk_widget_get_window(r.window); window && GDK_IS_X11_WINDOW(window))
            handles.x_window = GDK_WINDOW_XID(window);
        return handles;
    }

    Result<void> show_window(std::string const& label) override {
        auto* r = TRY(require(label));
        gtk_widget_show(r->window);
        return {};
    }

    Result<void> hide_window(std::string const& label) override {
        auto* r = TRY(require(label));
        gtk_widget_hide(r->window);
        return {};
    }

    Result<void> focus_window(std::string const& label) override {
        auto* r = TRY(require(label));
        gtk_window_present(GTK_WINDOW(r->window));
        return {};
    }

    Result<void> close_window(std::string const& label) override {
        auto* r = TRY(require(label));
        gtk_widget_destroy(r->window);
        return {};
    }

    Result<void> eval(std::string const& label, std::string const& script) override {
        auto* r = TRY(require(label));
        evaluate(*r, script);
        return {};
    }

    void emit_to_pages(std::optional<std::string> const& target, std::string const& name,
                       Json const& payload) override {
        auto script = event_script(name, dump_json(payload));
        for (auto& r : m_windows) {
            if (!target || r->config.label == *target) evaluate(*r, script);
        }
    }

    Result<void> set_menu(Menu const& menu) override {
        TRY_VOID(validate_menu(menu));
        m_menu = menu;
        for (auto& r : m_windows) {
            bool had_bar = r->menubar != nullptr;
            int bar_height = TRY(install_menubar(*r, menu));
            if (!had_bar && bar_height > 0) {
                int width = 0, height = 0;
                gtk_window_get_size(GTK_WINDOW(r->window), &width, &height);
                gtk_window_resize(GTK_WINDOW(r->window), width, height + bar_height);
            }
        }
        return {};
    }

    Result<void> write_clipboard_text(std::string const& text) override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("no display is open");
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return fail("the display has no clipboard");
        gtk_clipboard_set_text(clipboard, text.data(), gint(text.size()));
        return {};
    }

    // Menu activation (main thread).
    void activate(ItemAction const& action) {
        if (action.item.kind == MenuItem::Kind::Custom) {
            m_app->dispatch_menu_event(MenuEvent{action.item.id});
            return;
        }
        auto* r = find(action.window_label);
        switch (action.item.standard) {
            case StandardItem::About:
                gtk_show_about_dialog(r ? GTK_WINDOW(r->window) : nullptr, "program-name",
                                      m_app->config().product_name.c_str(), "version",
                                      m_app->config().version.c_str(), nullptr);
                return;
            case StandardItem::Hide:
                for (auto& w : m_windows) gtk_widget_hide(w->window);
                return;
            case StandardItem::Quit: m_app->exit(0); return;
            default: break;
        }
        if (!r) return;
        switch (action.item.standard) {
            case StandardItem::CloseWindow: gtk_window_close(GTK_WINDOW(r->window)); return;
            case StandardItem::Undo: webkit_web_view_execute_editing_command(r->view, WEBKIT_EDITING_COMMAND_UNDO); return;
            case StandardItem::Redo: webkit_web_view_execute_editing_command(r->view, WEBKIT_EDITING_COMMAND_REDO); return;
            case StandardItem::Cut: webkit_web_view_execute_editing_command(r->view, WEBKIT_EDITING_COMMAND_CUT); return;
            case StandardItem::Copy: webkit_web_view_execute_editing_command(r->view, WEBKIT_EDITING_COMMAND_COPY); return;
            case StandardItem::Paste:
                webkit_web_view_execute_editing_command(r->view, WEBKIT_EDITING_COMMAND_PASTE);
                return;
            case StandardItem::SelectAll:
                webkit_web_view_execute_editing_command(r->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
                return;
            case StandardItem::Fullscreen: {
                GdkWindow* gdk_window = gtk_widget_get_window(r->window);
                bool full = gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
                if (full) gtk_window_unfullscreen(GTK_WINDOW(r->window));
                else gtk_window_fullscreen(GTK_WINDOW(r->window));
                return;
            }
            case StandardItem::Minimize: gtk_window_iconify(GTK_WINDOW(r->window)); return;
            case StandardItem::Maximize:
                if (gtk_window_is_maximized(GTK_WINDOW(r->window))) gtk_window_unmaximize(GTK_WINDOW(r->window));
                else gtk_window_maximize(GTK_WINDOW(r->window));
                return;
            default: return;
        }
    }

private:
    // True when another instance took the request and this launch is to end.
    bool claim_or_signal() {
        auto path = m_options.instance_socket ? Result<std::filesystem::path>(*m_options.instance_socket)
                                              : default_instance_socket(m_app->config().identifier);
        if (!path) {
            std::fprintf(stderr, "[app] single-instance check skipped: %s\n", path.error().c_str());
            return false;
        }
        auto claim = claim_instance(*path);
        if (!claim) {
            std::fprintf(stderr, "[app] single-instance check skipped: %s\n", claim.error().c_str());
            return false;
        }
        if (claim->signalled_other) return true;
        m_instance = std::move(claim->server);
        m_instance_watch = g_unix_fd_add(m_instance->fd(), G_IO_IN, on_instance_ready, this);
        return false;
    }

    static gboolean on_instance_ready(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        for (int n = self->m_instance->accept_pending(); n > 0; --n) self->m_app->dispatch_reopen();
        return G_SOURCE_CONTINUE;
    }

    WindowRecord* find(std::string const& label) const {
        for (auto& r : m_windows)
            if (r->config.label == label) return r.get();
        return nullptr;
    }

    Result<WindowRecord*> require(std::string const& label) const {
        auto* r = find(label);
        if (!r) return fail("window not found: {}", label);
        return r;
    }

    std::vector<WindowInfo> current_windows() const {
        std::vector<WindowInfo> out;
        for (auto& r : m_windows) {
            out.push_back(WindowInfo{r->config.label, r->config.url, r->config.title, r->config.width,
                                     r->config.height, bool(gtk_widget_get_visible(r->window)),
                                     bool(gtk_window_is_active(GTK_WINDOW(r->window)))});
        }
        return out;
    }

    void refresh_snapshot() {
        auto now = current_windows();
        std::lock_guard lock(m_snapshot_mutex);
        m_snapshot = std::move(now);
    }

    static void on_window_changed(GtkBackend* self) { self->refresh_snapshot(); }

    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* r = static_cast<WindowRecord*>(data);
        auto* self = r->backend;
        auto it = std::find_if(self->m_windows.begin(), self->m_windows.end(),
                               [&](auto const& p) { return p.get() == r; });
        if (it == self->m_windows.end()) return;
        auto record = std::move(*it);
        self->m_windows.erase(it);
        g_signal_handlers_disconnect_by_data(record->content, record.get());
        g_object_unref(record->content);
        if (record->accel) g_object_unref(record->accel);
        self->refresh_snapshot();
    }

    void destroy_all_windows() {
        std::vector<GtkWidget*> widgets;
        for (auto& r : m_windows) widgets.push_back(r->window);
        for (auto* w : widgets) gtk_widget_destroy(w);
    }

    void evaluate(WindowRecord& r, std::string const& script) {
        webkit_web_view_evaluate_javascript(r.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* r = static_cast<WindowRecord*>(data);
        r->backend->handle_script_message(*r, value, reply);
        return TRUE;
    }

    void handle_script_message(WindowRecord& r, JSCValue* value, WebKitScriptMessageReply* reply) {
        auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value), m_queue);
        Responder responder([slot](Answer answer) { slot->deliver(std::move(answer)); });

        auto invalid = [&](std::string const& why) {
            responder.reject(Json(fmt::format("invalid bridge message: {}", why)));
        };
        // A web view navigated away from the app's pages (a link, a redirect, a hostile script)
        // keeps the message handler; what it now shows gets no command bridge.
        char const* uri = webkit_web_view_get_uri(r.view);
        std::string own_prefix = fmt::format("{}://", kFrontEndScheme);
        if (!uri || !std::string_view(uri).starts_with(own_prefix)) {
            responder.reject(Json(fmt::format("the command bridge serves only pages of {}", own_prefix)));
            return;
        }
        if (!jsc_value_is_string(value)) return invalid("not a string");
        char* raw = jsc_value_to_string(value);
        // The envelope adds one level above the payload; App::invoke checks the payload itself.
        if (text_nesting_depth(raw) > kMaxPayloadNesting + 1) {
            g_free(raw);
            return invalid(fmt::format("nested deeper than {} levels", kMaxPayloadNesting));
        }
        Json message = Json::parse(raw, nullptr, false);
        g_free(raw);
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            return invalid("no command name");
        }
        Payload payload;
        if (auto bytes = message.find("bytes"); bytes != message.end()) {
            if (!bytes->is_string()) return invalid("bytes are not base64 text");
            gsize length = 0;
            guchar* decoded = g_base64_decode(bytes->get_ref<std::string const&>().c_str(), &length);
            payload = Payload::from_bytes(std::vector<std::uint8_t>(decoded, decoded + length));
            g_free(decoded);
        } else {
            auto it = message.find("payload");
            payload = Payload::from_json(it == message.end() ? Json::object() : std::move(*it));
        }
        m_app->invoke(Invocation{message["cmd"].get<std::string>(), std::move(payload), r.config.label,
                                 r.config.label, true, std::move(responder)});
    }

    static void on_front_end_request(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkBackend*>(data)->serve_front_end(request);
    }

    void serve_front_end(WebKitURISchemeRequest* request) {
        auto decoded = percent_decode(webkit_uri_scheme_request_get_path(request));
        if (!decoded) return respond_bytes(request, 400, "text/plain", "malformed path");
        std::string path = *decoded;
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        if (path.empty()) path = "index.html";
        if (m_options.assets->empty() && path == "index.html") {
            return respond_bytes(request, 200, "text/html", no_bundle_page());
        }
        auto asset = m_options.assets->read(path);
        if (!asset) return respond_bytes(request, 500, "text/plain", asset.error());
        if (!*asset) return respond_bytes(request, 404, "text/plain", fmt::format("asset not found: {}", path));
        auto& found = **asset;
        respond_bytes(request, 200, found.mime_type,
                      std::string_view(reinterpret_cast<char const*>(found.bytes.data()), found.bytes.size()));
    }

    static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkBackend*>(data)->serve_asset(request);
    }

    void serve_asset(WebKitURISchemeRequest* request) {
        std::string_view raw = webkit_uri_scheme_request_get_path(request);
        if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
        auto decoded = percent_decode(raw);
        if (!decoded) return respond_bytes(request, 400, "text/plain", "malformed path");
        std::string path = *decoded;
        if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
        auto data_dir = m_app->app_data_dir();
        if (!data_dir) return respond_bytes(request, 403, "text/plain", data_dir.error());
        AssetScope scope(m_app->config().asset_scope, *data_dir);
        auto file = scope.resolve(path);
        if (!file) {
            int status = file.error().refusal == AssetRefusal::Forbidden ? 403 : 404;
            return respond_bytes(request, status, "text/plain", file.error().message);
        }
        std::error_code error;
        auto size = std::filesystem::file_size(*file, error);
        GFile* gfile = g_file_new_for_path(file->c_str());
        GError* gerror = nullptr;
        GFileInputStream* stream = g_file_read(gfile, nullptr, &gerror);
        g_object_unref(gfile);
        if (!stream || error) {
            std::string why = gerror ? gerror->message : error.message();
            if (gerror) g_error_free(gerror);
            if (stream) g_object_unref(stream);
            return respond_bytes(request, 404, "text/plain", fmt::format("asset not readable: {}", why));
        }
        respond(request, 200, mime_type_for(file->filename().string()), G_INPUT_STREAM(stream), gint64(size));
        g_object_unref(stream);
    }

    Result<void> validate_menu(Menu const& menu) {
        for (auto const& submenu : menu.submenus) {
            for (auto const& item : submenu.items) {
                if (item.kind == MenuItem::Kind::Custom && !item.accelerator.empty()) {
                    TRY(parse_accelerator(item.accelerator));
                }
            }
        }
        return {};
    }

    // Replaces the window's menu bar; answers the bar's height.
    Result<int> install_menubar(WindowRecord& r, Menu const& menu) {
        if (r.menubar) gtk_widget_destroy(r.menubar);
        if (r.accel) {
            gtk_window_remove_accel_group(GTK_WINDOW(r.window), r.accel);
            g_object_unref(r.accel);
        }
        r.accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(r.window), r.accel);
        r.menubar = gtk_menu_bar_new();
        std::set<std::pair<guint, int>> taken;
        auto const& product = m_app->config().product_name;
        for (auto const& submenu : menu.submenus) {
            GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
            GtkWidget* items = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(items), r.accel);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
            gtk_menu_shell_append(GTK_MENU_SHELL(r.menubar), top);
            // Separators only between two items, after leaving out what this desktop lacks.
            bool pending_separator = false, any = false;
            for (auto const& item : submenu.items) {
                if (item.kind == MenuItem::Kind::Standard && item.standard == StandardItem::Separator) {
                    pending_separator = any;
                    continue;
                }
                std::string label = item.label;
                std::string accelerator = item.accelerator;
                if (item.kind == MenuItem::Kind::Standard) {
                    auto const* spec = standard_spec(item.standard);
                    if (!spec) continue;
                    label = fmt::format(fmt::runtime(spec->label), product);
                    accelerator = spec->accelerator;
                }
                if (pending_separator) gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
                pending_separator = false;
                any = true;
                GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
                gtk_widget_set_sensitive(widget, item.enabled);
                if (!accelerator.empty()) {
                    auto chord = TRY(parse_accelerator(accelerator));
                    if (taken.insert({chord.key, int(chord.modifiers)}).second) {
                        gtk_widget_add_accelerator(widget, "activate", r.accel, chord.key, chord.modifiers,
                                                   GTK_ACCEL_VISIBLE);
                    }
                }
                auto* action = new ItemAction{this, r.config.label, item};
                g_signal_connect_data(
                    widget, "activate",
                    G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                        auto* a = static_cast<ItemAction*>(data);
                        a->backend->activate(*a);
                    }),
                    action, [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags(0));
                gtk_menu_shell_append(GTK_MENU_SHELL(items), widget);
            }
        }
        gtk_box_pack_start(GTK_BOX(r.box), r.menubar, FALSE, FALSE, 0);
        gtk_widget_show_all(r.menubar);
        int natural = 0;
        gtk_widget_get_preferred_height(r.menubar, nullptr, &natural);
        return natural;
    }

    GtkBackendOptions m_options;
    std::shared_ptr<MainQueue> m_queue;
    App* m_app = nullptr;  // set by attach(), before run()
    WebKitWebContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    bool m_quit = false;  // main thread
    int m_code = 0;
    std::vector<std::unique_ptr<WindowRecord>> m_windows;  // main thread, creation order
    std::optional<Menu> m_menu;                            // main thread
    std::unique_ptr<InstanceServer> m_instance;
    guint m_instance_watch = 0;
    mutable std::mutex m_snapshot_mutex;  // guards m_snapshot
    std::vector<WindowInfo> m_snapshot;
};

}  // namespace

std::string front_end_url(std::string const& page) {
    if (page.starts_with("http://") || page.starts_with("https://")) return page;
    std::string_view path = page;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return fmt::format("{}://localhost/{}", kFrontEndScheme, path);
}

std::string const& no_bundle_page() {
    static std::string const page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>No front end</title>
<style>body{font-family:sans-serif;margin:3em;color:#333}h1{font-size:1.4em}</style></head>
<body><h1>No front-end bundle is built in</h1>
<p>This executable was built without the web front end, so there is no user interface to show.
Build the front end and rebuild to embed it.</p></body></html>
)";
    return page;
}

Result<std::unique_ptr<Backend>> make_gtk_backend(GtkBackendOptions options) {
    // Number formatting must not follow the user's locale inside the core.
    static bool const initialised = [] {
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    if (!initialised || !gdk_display_get_default()) {
        char const* display = std::getenv("DISPLAY");
        return fail("cannot open a display (DISPLAY={})", display ? display : "");
    }
    return std::unique_ptr<Backend>(std::make_unique<GtkBackend>(std::move(options)));
}

}  // namespace platform::shell
