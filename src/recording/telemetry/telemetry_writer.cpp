#include "src/recording/telemetry/telemetry_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fendra::recording::macos::telemetry {

namespace {
constexpr std::size_t kBufferBytes = 8192;
}

platform::Result<RecordingTelemetryWriter> RecordingTelemetryWriter::create(std::filesystem::path const& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return platform::fail("{}", std::strerror(errno));
    return RecordingTelemetryWriter(fd);
}

RecordingTelemetryWriter::RecordingTelemetryWriter(int fd) : m_fd(fd) { m_buffer.reserve(kBufferBytes); }

RecordingTelemetryWriter::RecordingTelemetryWriter(RecordingTelemetryWriter&& other) noexcept
    : m_fd(other.m_fd), m_buffer(std::move(other.m_buffer)), m_write_calls(other.m_write_calls) {
    other.m_fd = -1;
}

RecordingTelemetryWriter::~RecordingTelemetryWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

platform::Result<void> RecordingTelemetryWriter::write_json_line(TelemetryJson const& line) {
    m_buffer.clear();
    try {
        // Serialised straight into the reused buffer, without a string per line.
        nlohmann::detail::serializer<TelemetryJson> out(
            nlohmann::detail::output_adapter<char, std::string>(m_buffer), ' ');
        out.dump(line, false, false, 0);
    } catch (nlohmann::json::exception const& e) {
        return platform::fail("{}", e.what());
    }
    m_buffer.push_back('\n');
    std::size_t done = 0;
    while (done < m_buffer.size()) {
        ++m_write_calls;
        ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return platform::fail("{}", n < 0 ? std::strerror(errno) : "short write");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace fendra::recording::macos::telemetry
