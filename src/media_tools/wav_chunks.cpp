#include "src/media_tools/wav_chunks.h"

#include "src/media_tools/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace fendra::wav_chunks {
namespace {

namespace fs = std::filesystem;

void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, char const* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

platform::Result<std::pair<uint64_t, uint64_t>> locate_data(int fd, fs::path const& path) {
    char header[12];
    if (::pread(fd, header, 12, 0) != 12 || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0) {
        return platform::fail("not a WAV file: {}", path.string());
    }
    uint64_t offset = 12;
    for (int chunks = 0; chunks < 64; ++chunks) {
        unsigned char chunk[8];
        if (::pread(fd, chunk, 8, static_cast<off_t>(offset)) != 8) break;
        uint32_t const size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | uint32_t(chunk[7]) << 24;
        if (std::memcmp(chunk, "data", 4) == 0) return std::pair{offset + 8, uint64_t{size}};
        offset += 8 + uint64_t{size} + (size & 1);
    }
    return platform::fail("WAV file has no data: {}", path.string());
}

std::string pcm16_header(uint32_t sample_rate_hz, uint16_t channels, uint32_t data_bytes) {
    std::string h = "RIFF";
    put_u32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, channels);
    put_u32(h, sample_rate_hz);
    put_u32(h, sample_rate_hz * channels * 2);
    put_u16(h, static_cast<uint16_t>(channels * 2));
    put_u16(h, 16);
    h += "data";
    put_u32(h, data_bytes);
    return h;
}

platform::Result<void> join_pcm16(std::vector<fs::path> const& parts, fs::path const& out, uint32_t sample_rate_hz,
                                  uint16_t channels) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<Fd> inputs(parts.size());
    uint64_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        inputs[i].fd = ::open(parts[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (inputs[i].fd < 0) return platform::fail("failed to open {}: {}", parts[i].string(), errno_text(errno));
        ranges.push_back(TRY(locate_data(inputs[i].fd, parts[i])));
        total += ranges.back().second;
    }
    if (total > std::numeric_limits<uint32_t>::max() - 36) {
        return platform::fail("audio too long for a WAV file: {} bytes", total);
    }
    auto const temp = media_temp::temporary_beside(out);
    Fd output{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (output.fd < 0) return platform::fail("failed to create {}: {}", temp.string(), errno_text(errno));
    auto fail_cleanup = [&](std::string message) -> platform::Result<void> {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(std::move(message));
    };
    auto const header = pcm16_header(sample_rate_hz, channels, static_cast<uint32_t>(total));
    if (!write_all(output.fd, header.data(), header.size())) {
        return fail_cleanup(fmt::format("failed to write {}: {}", temp.string(), errno_text(errno)));
    }
    std::vector<char> buffer(1 << 20);
    for (size_t i = 0; i < parts.size(); ++i) {
        auto [offset, left] = ranges[i];
        while (left > 0) {
            size_t const want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            ssize_t const got = ::pread(inputs[i].fd, buffer.data(), want, static_cast<off_t>(offset));
            if (got <= 0) return fail_cleanup(fmt::format("failed to read {}: truncated data", parts[i].string()));
            if (!write_all(output.fd, buffer.data(), static_cast<size_t>(got))) {
                return fail_cleanup(fmt::format("failed to write {}: {}", temp.string(), errno_text(errno)));
            }
            offset += static_cast<uint64_t>(got);
            left -= static_cast<uint64_t>(got);
        }
    }
    if (::fsync(output.fd) != 0) return fail_cleanup(fmt::format("failed to write {}: {}", temp.string(), errno_text(errno)));
    std::error_code error;
    fs::rename(temp, out, error);
    if (error) return fail_cleanup(fmt::format("failed to move {} into place: {}", out.string(), error.message()));
    return {};
}

}  // namespace fendra::wav_chunks
