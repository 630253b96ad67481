#include "platform/shell/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace platform::shell {

namespace {

// The installed facility. Set by start(), cleared by the destructor.
std::atomic<LogFacility*> g_logger{nullptr};

}  // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "INFO";
}

LogFacility::LogFacility(LogConfig config) : m_config(std::move(config)) {}

LogFacility::~LogFacility() {
    LogFacility* self = this;
    g_logger.compare_exchange_strong(self, nullptr);
    std::lock_guard lock(m_mutex);
    if (m_file) std::fclose(m_file);
}

Result<void> LogFacility::start(App& app) {
    if (m_config.to_file) {
        auto dir = app.app_log_dir();
        if (!dir) return fail("failed to find the log directory: {}", dir.error());
        std::error_code error;
        std::filesystem::create_directories(*dir, error);
        if (error) return fail("failed to create the log directory {}: {}", dir->string(), error.message());
        std::string name = m_config.file_name.empty() ? app.config().product_name + ".log" : m_config.file_name;
        m_file_path = *dir / name;
        m_file = std::fopen(m_file_path.c_str(), "ab");
        if (!m_file) return fail("failed to open the log file {}: {}", m_file_path.string(), std::strerror(errno));
        m_file_bytes = std::filesystem::file_size(m_file_path, error);
        if (error) m_file_bytes = 0;
    }
    g_logger.store(this);
    return {};
}

bool LogFacility::enabled(LogRecord const& record) const {
    if (static_cast<int>(record.level) > static_cast<int>(m_config.max_level)) return false;
    for (auto const& off : m_config.off_targets) {
        if (record.target == off) return false;
        if (record.target.size() > off.size() + 1 && record.target.starts_with(off) &&
            record.target.substr(off.size(), 2) == "::")
            return false;
    }
    return true;
}

void LogFacility::write(LogRecord const& record) {
    if (!enabled(record)) return;
    std::string line = m_config.formatter
                           ? m_config.formatter(record)
                           : fmt::format("[{}][{}] {}", record.target, log_level_name(record.level), record.message);
    line.push_back('\n');
    std::lock_guard lock(m_mutex);
    if (m_config.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (!m_file_path.empty()) write_file_line(line);
}

bool LogFacility::reopen_file() {
    m_file = std::fopen(m_file_path.c_str(), m_truncate_on_open ? "wb" : "ab");
    if (!m_file) {
        // Said once per outage; every later line tries again.
        if (!m_reopen_failure_reported) {
            std::fprintf(stderr, "failed to reopen the log file %s: %s; retrying with each record\n",
                         m_file_path.c_str(), std::strerror(errno));
            m_reopen_failure_reported = true;
        }
        return false;
    }
    m_reopen_failure_reported = false;
    m_truncate_on_open = false;
    std::error_code error;
    m_file_bytes = std::filesystem::file_size(m_file_path, error);
    if (error) m_file_bytes = 0;
    return true;
}

void LogFacility::write_file_line(std::string const& line) {
    // Rotate before a line would take the file past its limit: the full file becomes the one
    // previous file and a new one starts (over the full one when it cannot be moved).
    if (m_file && m_file_bytes > 0 && m_file_bytes + line.size() > m_config.max_file_bytes) {
        std::fclose(m_file);
        m_file = nullptr;
        std::error_code error;
        auto previous = m_file_path;
        previous += ".1";
        std::filesystem::rename(m_file_path, previous, error);
        m_truncate_on_open = static_cast<bool>(error);
    }
    if (!m_file && !reopen_file()) return;
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
    m_file_bytes += line.size();
}

bool LogFacility::handle_command(App&, std::string_view command, Invocation& invocation) {
    if (command != "log") return false;
    auto const& args = invocation.payload.json;
    if (invocation.payload.is_bytes || !args.is_object() || !args.contains("message") ||
        !args["message"].is_string() || !args.contains("level") || !args["level"].is_number_unsigned() ||
        args["level"].get<std::uint64_t>() < 1 || args["level"].get<std::uint64_t>() > 5) {
        invocation.responder.reject(Json("invalid log call: expected {level: 1..5, message: string}"));
        return true;
    }
    std::string target = "webview";
    if (args.contains("location") && args["location"].is_string()) {
        target += ":" + args["location"].get<std::string>();
    }
    auto level = static_cast<LogLevel>(args["level"].get<std::uint64_t>());
    write(LogRecord{target, level, args["message"].get_ref<std::string const&>()});
    invocation.responder.resolve(Json());
    return true;
}

void log(LogLevel level, std::string_view target, std::string_view message) {
    if (auto* logger = g_logger.load()) logger->write(LogRecord{target, level, message});
}

}  // namespace platform::shell
