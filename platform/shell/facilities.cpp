#include "platform/shell/facilities.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/shell/log.h"

namespace platform::shell {

namespace {

// Exec= arguments are quoted; inside quotes ", `, $ and \ take a backslash, and the entry
// format then doubles every backslash once more. % would start a field code, so it is doubled.
std::string quote_exec_argument(std::string const& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        if (c == '\n' || c == '\r') continue;
        quoted += c;
    }
    quoted += "\"";
    return quoted;
}

std::string entry_value(std::string const& value) {
    std::string out;
    for (char c : value) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

}  // namespace

std::string deep_link_desktop_entry(std::string const& product_name, std::string const& exec_path,
                                    std::vector<std::string> const& schemes) {
    std::string mime;
    for (auto const& scheme : schemes) mime += "x-scheme-handler/" + scheme + ";";
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
        entry_value(product_name), quote_exec_argument(exec_path), mime);
}

Result<void> DeepLinkFacility::start(App& app) {
    Json const* block = app.config().plugin_block("deep-link");
    if (block && block->contains("desktop") && (*block)["desktop"].contains("schemes")) {
        for (auto const& scheme : (*block)["desktop"]["schemes"]) {
            if (!scheme.is_string()) return fail("deep-link schemes must be strings");
            m_schemes.push_back(scheme.get<std::string>());
        }
    }
    for (std::size_t i = 1; i < app.args().size(); ++i) {
        for (auto const& scheme : m_schemes)
            if (app.args()[i].starts_with(scheme + ":")) m_current.push_back(app.args()[i]);
    }
    if (m_schemes.empty()) return {};
    // Registration is best effort: a desktop without a writable applications folder still runs.
    auto dir = app.applications_dir();
    if (!dir) {
        log_format(LogLevel::Warn, "deep_link", "deep links not registered: {}", dir.error());
        return {};
    }
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        log_format(LogLevel::Warn, "deep_link", "deep links not registered: {}", error.message());
        return {};
    }
    std::string text = deep_link_desktop_entry(app.config().product_name, exe.string(), m_schemes);
    auto path = *dir / (app.config().identifier + "-handler.desktop");
    if (auto existing = fs::read_file(path, {.max_bytes = 1 << 20}); existing && *existing == text) return {};
    if (auto made = fs::create_directories(*dir); !made) {
        log_format(LogLevel::Warn, "deep_link", "deep links not registered: {}", made.error());
        return {};
    }
    if (auto written = fs::write_file_atomic(path, text); !written) {
        log_format(LogLevel::Warn, "deep_link", "deep links not registered: {}", written.error());
    }
    return {};
}

bool DeepLinkFacility::handle_command(App&, std::string_view command, Invocation& invocation) {
    if (command != "get_current") return false;
    if (m_current.empty()) {
        invocation.responder.resolve(Json(nullptr));
    } else {
        invocation.responder.resolve(Json(m_current));
    }
    return true;
}

bool ProcessFacility::handle_command(App& app, std::string_view command, Invocation& invocation) {
    if (command == "exit") {
        Json const& args = invocation.payload.json;
        int code = 0;
        if (args.is_object() && args.contains("code") && args["code"].is_number_integer())
            code = args["code"].get<int>();
        invocation.responder.resolve(Json(nullptr));
        app.exit(code);
        return true;
    }
    if (command == "restart") {
        invocation.responder.resolve(Json(nullptr));
        app.restart();
        return true;
    }
    return false;
}

}  // namespace platform::shell
