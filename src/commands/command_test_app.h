#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"
#include "src/commands/dispatcher.h"

// For tests: a headless application on a fresh temporary folder whose dispatcher binds every
// command, so a test calls commands exactly as the page does. Header-only, so no library of the
// product carries it.
namespace fendra::commands::testing {

struct CommandTestOptions {
    std::string version = "0.6.14";
    // Registers shared state before the loop starts, as the product's setup hook would.
    std::function<Result<void>(platform::shell::App&)> setup;
    // Sees every event, from the first one on.
    std::function<void(platform::shell::EmittedEvent const&)> on_event;
    // The resource directory the shell reports (none: the executable's folder, as in the product).
    std::optional<std::filesystem::path> resource_dir;
};

class CommandTestApp {
public:
    using Options = CommandTestOptions;

    static Result<std::unique_ptr<CommandTestApp>> start(std::string_view name, Options options = {}) {
        auto dir = platform::fs::TempDir::create(name);
        if (!dir) return std::unexpected(dir.error());
        std::unique_ptr<CommandTestApp> t(new CommandTestApp(std::move(*dir)));
        platform::shell::Context context;
        context.config.product_name = "Fendra";
        context.config.version = options.version;
        context.config.identifier = "dev.test.desktop";
        context.config.windows = {{"main", "index.html", "Fendra", 800, 600, true}};
        context.args = {"fendra"};
        context.paths.app_data_dir = t->data_dir();
        context.paths.app_config_dir = t->root() / "config";
        context.paths.app_log_dir = t->root() / "logs";
        context.paths.applications_dir = t->root() / "applications";
        if (options.resource_dir) context.paths.resource_dir = *options.resource_dir;
        platform::shell::Builder builder;
        builder.invoke_handler(dispatch);
        if (options.setup) builder.setup(options.setup);
        auto app = builder.build(std::move(context), platform::shell::make_headless_backend());
        if (!app) return std::unexpected(app.error());
        t->m_app = std::move(*app);
        if (options.on_event) t->m_app->observe_events(options.on_event);
        t->m_driver.emplace(*t->m_app);
        t->m_driver->start();
        return t;
    }
    ~CommandTestApp() {
        if (m_driver) m_driver->stop(0);
    }

    std::filesystem::path const& root() const { return m_dir.path(); }
    std::filesystem::path data_dir() const { return m_dir.path() / "data"; }
    platform::shell::App& app() { return *m_app; }
    // A test's wait for an answer only catches a hang (ctest's own time-out bounds the test): an
    // instrumented run on a loaded machine answers a model job many times slower than a quiet one.
    static constexpr std::chrono::minutes answer_deadline{5};
    platform::shell::Answer invoke(std::string const& name, Json args) {
        return invoke(name, platform::shell::Payload::from_json(std::move(args)));
    }
    platform::shell::Answer invoke(std::string const& name, platform::shell::Payload payload) {
        return m_driver->invoke(name, std::move(payload), "main", answer_deadline);
    }

private:
    explicit CommandTestApp(platform::fs::TempDir dir) : m_dir(std::move(dir)) {}

    platform::fs::TempDir m_dir;
    std::unique_ptr<platform::shell::App> m_app;
    std::optional<platform::shell::HeadlessDriver> m_driver;
};

}  // namespace fendra::commands::testing
