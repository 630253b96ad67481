#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/app_config.h"
#include "platform/shell/backend.h"
#include "platform/shell/invocation.h"
#include "platform/shell/menu.h"

namespace platform::shell {

class App;

// A facility of the shell (command line, logging, SQL, ...). Facilities are registered in order
// and started in that order while the application is built; the front end reaches a facility's
// commands as "plugin:<name>|<command>".
class Facility {
public:
    virtual ~Facility() = default;
    virtual std::string_view name() const = 0;
    // Called once while the application is built; an error makes the build fail.
    virtual Result<void> start(App& app) {
        (void)app;
        return {};
    }
    // Handles one of the facility's own commands; false when it has no such command.
    virtual bool handle_command(App& app, std::string_view command, Invocation& invocation) {
        (void)app;
        (void)command;
        (void)invocation;
        return false;
    }
};

// Events of the run loop, as the run-event callback receives them.
struct RunEvent {
    enum class Kind { Ready, Reopen, Exit };
    Kind kind = Kind::Ready;
    bool has_visible_windows = false;  // for Reopen
    int exit_code = 0;                 // for Exit
};

// An event as it was emitted, for observers (the headless harness, tests).
struct EmittedEvent {
    std::optional<std::string> target;  // a window label, or nothing for every window
    std::string name;
    Json payload;
};

// Returns true when it took the invocation (and with it the duty to answer); false leaves the
// responder untouched and the shell answers "Command {} not found".
using InvokeHandler = std::function<bool(App&, Invocation&)>;
using SetupHook = std::function<Result<void>(App&)>;
using MenuEventHandler = std::function<void(App&, MenuEvent const&)>;
using RunEventHandler = std::function<void(App&, RunEvent const&)>;

// The application handle every command and facility receives.
//
// Thread: config(), paths, state(), emit*(), invoke(), run_on_main_thread() and exit() may be
// called from any thread. Window and menu operations must run on the main thread (use
// run_on_main_thread from elsewhere).
class App {
public:
    App(Context context, std::unique_ptr<Backend> backend);
    ~App();
    App(App const&) = delete;
    App& operator=(App const&) = delete;

    AppConfig const& config() const { return m_context.config; }
    std::vector<std::string> const& args() const { return m_context.args; }

    // Per-user directories derived from the identifier (XDG data and config homes on Linux).
    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_config_dir() const;
    Result<std::filesystem::path> app_log_dir() const;
    Result<std::filesystem::path> resource_dir() const;
    Result<std::filesystem::path> applications_dir() const;

    // Typed shared state. manage() keeps the first value registered for a type and answers false
    // for later ones; state() answers the registered value or an error naming the type.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    Result<std::shared_ptr<T>> state() const {
        auto erased = state_erased(std::type_index(typeid(T)));
        if (!erased) return std::unexpected(erased.error());
        return std::static_pointer_cast<T>(*erased);
    }

    // Events to the pages of every window, or of one window. Fire and forget.
    void emit(std::string const& name, Json payload);
    void emit_to(std::string const& window_label, std::string const& name, Json payload);
    // Observers see every event emitted (any thread, in emit order per emitting thread).
    void observe_events(std::function<void(EmittedEvent const&)> observer);

    // Carries a call from a page to the facilities or the command handler (on the main thread);
    // the responder receives exactly one answer.
    void invoke(Invocation invocation);

    // Runs fn on the main thread; an error once the loop has ended.
    Result<void> run_on_main_thread(std::function<void()> fn);
    bool is_main_thread() const;

    // Windows (main thread).
    Result<void> create_window(WindowConfig const& config);
    std::vector<WindowInfo> windows() const;
    Result<void> show_window(std::string const& label);
    Result<void> hide_window(std::string const& label);
    Result<void> focus_window(std::string const& label);
    Result<void> close_window(std::string const& label);
    Result<void> destroy_window(std::string const& label);
    Result<void> eval(std::string const& label, std::string const& script);
    Result<void> set_menu(Menu const& menu);
    // The system clipboard (main thread): replaces its contents with plain text.
    Result<void> write_clipboard_text(std::string const& text);
    // The window's native handles, for platform layers (main thread); none without native windows.
    std::optional<NativeWindow> native_window(std::string const& label) const { return m_backend->native_window(label); }

    // Menu clicks and reopen requests come from the backend through these (main thread).
    void dispatch_menu_event(MenuEvent const& event);
    void dispatch_reopen();

    // Ends the run loop with the code (any thread). restart() ends it and asks the caller of
    // run() to start the program again.
    void exit(int code);
    void restart();
    bool restart_requested() const { return m_restart.load(); }
    bool exit_requested() const { return m_exit_requested.load(); }

    // The names of the registered facilities, in registration (and start) order.
    std::vector<std::string_view> facility_names() const {
        std::vector<std::string_view> names;
        for (auto const& f : m_facilities) names.push_back(f->name());
        return names;
    }
    // The registered facility of a type, or nullptr.
    template <class T>
    T* facility() const {
        for (auto& f : m_facilities)
            if (auto* typed = dynamic_cast<T*>(f.get())) return typed;
        return nullptr;
    }

    // Runs the loop on the calling thread: Ready (configured windows, then the setup hook, then
    // the callback), then every event until exit. Returns the exit code; a failed setup hook
    // answers its error ("Failed to setup app: ...") instead.
    Result<int> run(RunEventHandler on_event = {});

private:
    friend class Builder;
    bool manage_erased(std::type_index type, std::shared_ptr<void> value);
    Result<std::shared_ptr<void>> state_erased(std::type_index type) const;
    void handle_invocation(Invocation invocation);
    std::string state_type_name(std::type_index type) const;

    Context m_context;
    std::unique_ptr<Backend> m_backend;
    std::vector<std::unique_ptr<Facility>> m_facilities;  // fixed after build
    InvokeHandler m_invoke_handler;                        // fixed after build
    SetupHook m_setup;
    MenuEventHandler m_menu_handler;
    RunEventHandler m_run_handler;  // set by run(), main thread only

    mutable std::mutex m_state_mutex;  // guards m_state
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;

    std::mutex m_observers_mutex;  // guards m_observers; observers are called without it
    std::vector<std::shared_ptr<std::function<void(EmittedEvent const&)>>> m_observers;

    std::atomic<bool> m_exit_requested{false};
    std::atomic<bool> m_restart{false};
    std::atomic<int> m_exit_code{0};
    std::atomic<bool> m_loop_running{false};
};

// Wires an application: facilities in order, the command handler, the setup hook and the menu
// listener, then builds it (starting each facility).
class Builder {
public:
    Builder& facility(std::unique_ptr<Facility> facility);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);
    Builder& on_menu_event(MenuEventHandler handler);

    // A facility that fails to start fails the build with "failed to start facility {}: {}".
    Result<std::unique_ptr<App>> build(Context context, std::unique_ptr<Backend> backend);

private:
    std::vector<std::unique_ptr<Facility>> m_facilities;
    InvokeHandler m_invoke_handler;
    SetupHook m_setup;
    MenuEventHandler m_menu_handler;
};

// The answer text of a command name that nobody handles.
std::string command_not_found_message(std::string_view command);

}  // namespace platform::shell
