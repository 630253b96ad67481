#include "platform/shell/app.h"
#include "platform/shell/payload_nesting.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace platform::shell {

namespace {

Result<std::filesystem::path> xdg_home(char const* variable, char const* fallback) {
    if (char const* value = std::getenv(variable); value && *value && value[0] == '/') {
        return std::filesystem::path(value);
    }
    char const* home = std::getenv("HOME");
    if (!home || !*home) return fail("could not determine the home directory (HOME is not set)");
    return std::filesystem::path(home) / fallback;
}

Result<std::filesystem::path> executable_dir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("could not locate the executable: {}", error.message());
    return exe.parent_path();
}

}  // namespace

std::string command_not_found_message(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

App::App(Context context, std::unique_ptr<Backend> backend)
    : m_context(std::move(context)), m_backend(std::move(backend)) {
    m_backend->attach(*this);
}

App::~App() = default;

Result<std::filesystem::path> App::app_data_dir() const {
    if (m_context.paths.app_data_dir) return *m_context.paths.app_data_dir;
    if (m_context.config.identifier.empty()) return fail("the application identifier is empty");
    return TRY(xdg_home("XDG_DATA_HOME", ".local/share")) / m_context.config.identifier;
}

Result<std::filesystem::path> App::app_config_dir() const {
    if (m_context.paths.app_config_dir) return *m_context.paths.app_config_dir;
    if (m_context.config.identifier.empty()) return fail("the application identifier is empty");
    return TRY(xdg_home("XDG_CONFIG_HOME", ".config")) / m_context.config.identifier;
}

Result<std::filesystem::path> App::app_log_dir() const {
    if (m_context.paths.app_log_dir) return *m_context.paths.app_log_dir;
    return TRY(app_data_dir()) / "logs";
}

Result<std::filesystem::path> App::resource_dir() const {
    if (m_context.paths.resource_dir) return *m_context.paths.resource_dir;
    return executable_dir();
}

Result<std::filesystem::path> App::applications_dir() const {
    if (m_context.paths.applications_dir) return *m_context.paths.applications_dir;
    return TRY(xdg_home("XDG_DATA_HOME", ".local/share")) / "applications";
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(m_state_mutex);
    return m_state.emplace(type, std::move(value)).second;
}

std::string App::state_type_name(std::type_index type) const {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

Result<std::shared_ptr<void>> App::state_erased(std::type_index type) const {
    {
        std::lock_guard lock(m_state_mutex);
        auto it = m_state.find(type);
        if (it != m_state.end()) return it->second;
    }
    return fail("shared state {} is not registered", state_type_name(type));
}

void App::observe_events(std::function<void(EmittedEvent const&)> observer) {
    std::lock_guard lock(m_observers_mutex);
    m_observers.push_back(std::make_shared<std::function<void(EmittedEvent const&)>>(std::move(observer)));
}

namespace {

void notify(std::mutex& mutex, std::vector<std::shared_ptr<std::function<void(EmittedEvent const&)>>> const& list,
            EmittedEvent const& event) {
    std::vector<std::shared_ptr<std::function<void(EmittedEvent const&)>>> copy;
    {
        std::lock_guard lock(mutex);
        copy = list;
    }
    for (auto& observer : copy) (*observer)(event);
}

}  // namespace

void App::emit(std::string const& name, Json payload) {
    EmittedEvent event{std::nullopt, name, std::move(payload)};
    notify(m_observers_mutex, m_observers, event);
    if (m_backend->is_main_thread()) {
        m_backend->emit_to_pages(std::nullopt, event.name, event.payload);
    } else {
        m_backend->post([this, event] { m_backend->emit_to_pages(std::nullopt, event.name, event.payload); });
    }
}

void App::emit_to(std::string const& window_label, std::string const& name, Json payload) {
    EmittedEvent event{window_label, name, std::move(payload)};
    notify(m_observers_mutex, m_observers, event);
    if (m_backend->is_main_thread()) {
        m_backend->emit_to_pages(event.target, event.name, event.payload);
    } else {
        m_backend->post([this, event] { m_backend->emit_to_pages(event.target, event.name, event.payload); });
    }
}

void App::invoke(Invocation invocation) {
    if (m_backend->is_main_thread()) {
        handle_invocation(std::move(invocation));
        return;
    }
    auto shared = std::make_shared<Invocation>(std::move(invocation));
    Responder responder = shared->responder;
    if (!m_backend->post([this, shared] { handle_invocation(std::move(*shared)); })) {
        responder.reject(Json("the application is not running"));
    }
}

void App::handle_invocation(Invocation invocation) {
    std::string_view command = invocation.command;
    if (!invocation.payload.is_bytes && value_nesting_depth(invocation.payload.json) > kMaxPayloadNesting) {
        invocation.responder.reject(Json(payload_too_deep_message(command)));
        return;
    }
    constexpr std::string_view kPluginPrefix = "plugin:";
    if (command.starts_with(kPluginPrefix)) {
        auto rest = command.substr(kPluginPrefix.size());
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            auto facility_name = rest.substr(0, bar);
            auto facility_command = rest.substr(bar + 1);
            for (auto& f : m_facilities) {
                if (f->name() == facility_name && f->handle_command(*this, facility_command, invocation)) return;
            }
        }
    } else if (m_invoke_handler && m_invoke_handler(*this, invocation)) {
        return;
    }
    invocation.responder.reject(Json(command_not_found_message(invocation.command)));
}

Result<void> App::run_on_main_thread(std::function<void()> fn) {
    if (!m_backend->post(std::move(fn))) return fail("the event loop is not running");
    return {};
}

bool App::is_main_thread() const { return m_backend->is_main_thread(); }

Result<void> App::create_window(WindowConfig const& config) { return m_backend->create_window(config); }
std::vector<WindowInfo> App::windows() const { return m_backend->windows(); }
Result<void> App::show_window(std::string const& label) { return m_backend->show_window(label); }
Result<void> App::hide_window(std::string const& label) { return m_backend->hide_window(label); }
Result<void> App::focus_window(std::string const& label) { return m_backend->focus_window(label); }
Result<void> App::close_window(std::string const& label) { return m_backend->close_window(label); }
Result<void> App::destroy_window(std::string const& label) { return m_backend->destroy_window(label); }
Result<void> App::eval(std::string const& label, std::string const& script) {
    return m_backend->eval(label, script);
}
Result<void> App::set_menu(Menu const& menu) { return m_backend->set_menu(menu); }
Result<void> App::write_clipboard_text(std::string const& text) { return m_backend->write_clipboard_text(text); }

void App::dispatch_menu_event(MenuEvent const& event) {
    if (m_menu_handler) m_menu_handler(*this, event);
}

void App::dispatch_reopen() {
    bool visible = false;
    for (auto& w : m_backend->windows()) visible = visible || w.visible;
    if (m_run_handler) m_run_handler(*this, RunEvent{RunEvent::Kind::Reopen, visible, 0});
}

void App::exit(int code) {
    m_exit_code.store(code);
    m_exit_requested.store(true);
    if (!m_backend->post([this, code] { m_backend->quit(code); })) return;
}

void App::restart() {
    m_restart.store(true);
    exit(0);
}

Result<int> App::run(RunEventHandler on_event) {
    m_run_handler = std::move(on_event);
    std::optional<std::string> setup_error;
    m_loop_running.store(true);
    int code = m_backend->run([this, &setup_error] {
        for (auto const& window : m_context.config.windows) {
            if (auto created = m_backend->create_window(window); !created) {
                setup_error = fmt::format("failed to create window {}: {}", window.label, created.error());
                m_backend->quit(1);
                return;
            }
        }
        if (m_setup) {
            if (auto done = m_setup(*this); !done) {
                setup_error = fmt::format("Failed to setup app: {}", done.error());
                m_backend->quit(1);
                return;
            }
        }
        // The command line may have asked to end the process from inside the setup hook.
        if (m_exit_requested.load()) return;
        if (m_run_handler) m_run_handler(*this, RunEvent{RunEvent::Kind::Ready, false, 0});
    });
    m_loop_running.store(false);
    if (setup_error) return std::unexpected(*setup_error);
    if (m_run_handler) m_run_handler(*this, RunEvent{RunEvent::Kind::Exit, false, code});
    return code;
}

Builder& Builder::facility(std::unique_ptr<Facility> facility) {
    m_facilities.push_back(std::move(facility));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
    m_menu_handler = std::move(handler);
    return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context, std::unique_ptr<Backend> backend) {
    auto app = std::make_unique<App>(std::move(context), std::move(backend));
    app->m_invoke_handler = std::move(m_invoke_handler);
    app->m_setup = std::move(m_setup);
    app->m_menu_handler = std::move(m_menu_handler);
    app->m_facilities = std::move(m_facilities);
    for (auto& f : app->m_facilities) {
        if (auto started = f->start(*app); !started) {
            return fail("failed to start facility {}: {}", f->name(), started.error());
        }
    }
    return app;
}

}  // namespace platform::shell
