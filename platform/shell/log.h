#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/app.h"

namespace platform::shell {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

struct LogRecord {
    std::string_view target;  // the emitting module, such as "fendra::commands"
    LogLevel level = LogLevel::Info;
    std::string_view message;
};

// Turns a record into one line, without the line end.
using LogFormatter = std::function<std::string(LogRecord const&)>;

// The targets of the SQL facility's own diagnostics (statements, connection use, query plans).
inline constexpr std::string_view kSqlQueryTarget = "sql::query";
inline constexpr std::string_view kSqlPoolAcquireTarget = "sql::pool::acquire";
inline constexpr std::string_view kSqlQueryPlanTarget = "sql::query_plan";

struct LogConfig {
    LogFormatter formatter;                 // empty: "[target][LEVEL] message"
    LogLevel max_level = LogLevel::Trace;   // records above it are dropped
    std::vector<std::string> off_targets;   // a target and its "::" children are dropped
    bool to_stdout = true;
    bool to_file = true;
    std::string file_name;                  // empty: "<product name>.log"
    std::uint64_t max_file_bytes = 40'000;  // then the file is rotated (one previous file kept)
};

// The logging facility: every record of the process, from any thread, as one line to standard
// output and to a log file in the application's log directory. Installed as the process-wide
// logger when it starts; log() before that drops the record.
//
// Thread: log() from any thread; lines are written whole, one at a time, under one mutex.
class LogFacility final : public Facility {
public:
    explicit LogFacility(LogConfig config);
    ~LogFacility() override;
    std::string_view name() const override { return "log"; }
    Result<void> start(App& app) override;
    bool handle_command(App& app, std::string_view command, Invocation& invocation) override;

    void write(LogRecord const& record);
    std::filesystem::path file_path() const { return m_file_path; }

private:
    bool enabled(LogRecord const& record) const;
    void write_file_line(std::string const& line);
    bool reopen_file();

    LogConfig m_config;
    std::filesystem::path m_file_path;
    std::mutex m_mutex;  // guards the file and stdout writes
    std::FILE* m_file = nullptr;
    std::uint64_t m_file_bytes = 0;
    bool m_truncate_on_open = false;
    bool m_reopen_failure_reported = false;
};

// Logs through the installed facility (dropped when none is installed).
void log(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log_format(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace platform::shell
