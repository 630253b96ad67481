#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace fendra::recording::macos::telemetry {

// A JSON object whose keys are written in ascending byte order at every level (std::map), and
// whose numbers keep the type they were given: unsigned integers stay integers, doubles are
// written shortest round-trip with a fraction or an exponent (812.0).
using TelemetryJson = nlohmann::json;

// The interaction log's file: one compact JSON object and a line feed per line, each line
// written to the file at once through a reused 8192-byte buffer.
// Thread: one thread at a time (the collector's lock).
class RecordingTelemetryWriter {
public:
    // Creates or truncates the file with mode 0666 before the umask. The error is the system's.
    static platform::Result<RecordingTelemetryWriter> create(std::filesystem::path const& path);

    RecordingTelemetryWriter(RecordingTelemetryWriter&& other) noexcept;
    RecordingTelemetryWriter& operator=(RecordingTelemetryWriter&&) = delete;
    ~RecordingTelemetryWriter();

    // Serialises `line` compactly, appends a line feed and writes it with one write call.
    platform::Result<void> write_json_line(TelemetryJson const& line);

    std::uint64_t write_calls() const { return m_write_calls; }

private:
    explicit RecordingTelemetryWriter(int fd);
    int m_fd = -1;
    std::string m_buffer;
    std::uint64_t m_write_calls = 0;
};

}  // namespace fendra::recording::macos::telemetry
