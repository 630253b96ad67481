#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/shell/log.h"

namespace fendra_lib {

// The message as one safe line: tab, line feed and carriage return become "\t", "\n", "\r";
// other control characters (below U+0020 and U+007F to U+009F) become U+FFFD. Once the output
// holds `limit` bytes, the rest is replaced by " … [truncated original_bytes={} shown_bytes={}]".
// Characters are never split; invalid UTF-8 bytes count as U+FFFD.
std::string sanitize_and_truncate_log_message(std::string_view text, std::size_t limit);

inline constexpr std::size_t kLogMessageLimit = 2048;
// The target comes from pages too (the log call's location): it is escaped as the message is and
// cut at this many bytes.
inline constexpr std::size_t kLogTargetLimit = 256;

// "[%Y-%m-%d][%H:%M:%S][target][LEVEL] message" with the time in UTC.
std::string format_log_line(platform::shell::LogRecord const& record, std::chrono::system_clock::time_point now);

// The formatter the logging facility is registered with (the current time).
std::string log_line_formatter(platform::shell::LogRecord const& record);

}  // namespace fendra_lib
