#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace platform::shell {

struct InstanceClaim;
Result<InstanceClaim> claim_instance(std::filesystem::path const& socket_path);

// The first instance of the application listens on a Unix socket; a later launch that finds it
// asks it to reopen and ends. The desktop has no dock icon to click, so a second launch is how
// the user brings the application back.
//
// Thread: owned by the main thread; fd() is watched by the main loop, accept_pending() runs there.
class InstanceServer {
public:
    ~InstanceServer();
    InstanceServer(InstanceServer const&) = delete;
    InstanceServer& operator=(InstanceServer const&) = delete;

    // The listening socket (non-blocking).
    int fd() const { return m_fd; }
    // Answers every waiting launch; the number of them that asked to reopen.
    int accept_pending();

private:
    friend Result<InstanceClaim> claim_instance(std::filesystem::path const& socket_path);
    InstanceServer(int fd, std::filesystem::path path, std::uint64_t inode)
        : m_fd(fd), m_path(std::move(path)), m_inode(inode) {}
    int m_fd;
    std::filesystem::path m_path;
    std::uint64_t m_inode;  // the socket file we made; removed at the end only if still ours
};

// Either this process is now the first instance (server set), or a running one acknowledged the
// reopen request (server empty).
struct InstanceClaim {
    std::unique_ptr<InstanceServer> server;
    bool signalled_other = false;
};

// Becomes the first instance at socket_path, or signals the instance already there. A socket file
// that nobody listens on any more is replaced.
Result<InstanceClaim> claim_instance(std::filesystem::path const& socket_path);

// Asks the instance at socket_path to reopen; true when it acknowledged, false when none runs.
Result<bool> signal_instance(std::filesystem::path const& socket_path);

// The socket of an application: "<runtime dir>/<identifier>.instance", with the runtime dir from
// XDG_RUNTIME_DIR, else a private folder under the system's temporary directory.
Result<std::filesystem::path> default_instance_socket(std::string const& identifier);

}  // namespace platform::shell
