#include "platform/shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::shell {

namespace {

constexpr std::string_view kRequest = "reopen\n";
constexpr std::string_view kAcknowledge = "ok\n";
constexpr int kAnswerTimeoutMs = 5000;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> socket_address(std::filesystem::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return fail("the instance socket path is too long: {}", text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

// Reads one short line with a deadline; the peers only ever send one.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    char buffer[64];
    while (line.find('\n') == std::string::npos && line.size() < 256) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buffer, std::size_t(n));
    }
    return line;
}

// Connects and asks for a reopen: true when acknowledged, false when nobody listens.
Result<bool> try_signal(sockaddr_un const& address, std::filesystem::path const& path) {
    Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) return fail("could not create a socket: {}", std::strerror(errno));
    if (::connect(fd.fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) return false;
        return fail("could not reach the running instance at {}: {}", path.string(), std::strerror(errno));
    }
    if (!write_all(fd.fd, kRequest)) return fail("the running instance at {} hung up", path.string());
    if (read_line(fd.fd, kAnswerTimeoutMs) != kAcknowledge) {
        return fail("the running instance at {} did not answer", path.string());
    }
    return true;
}

}  // namespace

InstanceServer::~InstanceServer() {
    ::close(m_fd);
    struct stat st{};
    if (::stat(m_path.c_str(), &st) == 0 && std::uint64_t(st.st_ino) == m_inode) ::unlink(m_path.c_str());
}

int InstanceServer::accept_pending() {
    int reopen = 0;
    for (;;) {
        Fd client{::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)};
        if (client.fd < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The launching side writes its request at once; a peer that sends something else is
        // not one of ours and gets no answer.
        if (read_line(client.fd, 1000) == kRequest) {
            ++reopen;
            write_all(client.fd, kAcknowledge);
        }
    }
    return reopen;
}

Result<InstanceClaim> claim_instance(std::filesystem::path const& socket_path) {
    auto address = TRY(socket_address(socket_path));
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (TRY(try_signal(address, socket_path))) return InstanceClaim{nullptr, true};
        Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        if (fd.fd < 0) return fail("could not create a socket: {}", std::strerror(errno));
        if (::bind(fd.fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
            if (::listen(fd.fd, 8) != 0) return fail("could not listen on {}: {}", socket_path.string(), std::strerror(errno));
            struct stat st{};
            ::stat(socket_path.c_str(), &st);
            return InstanceClaim{std::unique_ptr<InstanceServer>(
                                     new InstanceServer(fd.release(), socket_path, std::uint64_t(st.st_ino))),
                                 false};
        }
        if (errno != EADDRINUSE) return fail("could not bind {}: {}", socket_path.string(), std::strerror(errno));
        // Somebody holds the name: either a live instance that started a moment ago (ask again)
        // or the socket file of one that died (nobody answers: remove it and bind again).
        if (TRY(try_signal(address, socket_path))) return InstanceClaim{nullptr, true};
        ::unlink(socket_path.c_str());
    }
    return fail("could not claim the instance socket {}", socket_path.string());
}

Result<bool> signal_instance(std::filesystem::path const& socket_path) {
    auto address = TRY(socket_address(socket_path));
    return try_signal(address, socket_path);
}

Result<std::filesystem::path> default_instance_socket(std::string const& identifier) {
    if (identifier.empty() || identifier.find('/') != std::string::npos) {
        return fail("the application identifier cannot name an instance socket: {}", identifier);
    }
    std::filesystem::path dir;
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        dir = runtime;
    } else {
        std::error_code error;
        dir = std::filesystem::temp_directory_path(error);
        if (error) dir = "/tmp";
        dir /= fmt::format("{}-{}", identifier, ::getuid());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("could not create {}: {}", dir.string(), std::strerror(errno));
        }
        // A folder somebody else made (or left open to others) is not a safe place for it.
        struct stat st{};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 077) != 0) {
            return fail("{} is not a private folder of this user", dir.string());
        }
    }
    return dir / (identifier + ".instance");
}

}  // namespace platform::shell
