#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

// Our model-hub client. The wire protocol:
//   GET {endpoint}/api/models/{repo}/revision/{revision}?blobs=true
//       -> {"sha": "<commit hex>", "siblings": [{"rfilename": "path", "size": n, "blobId": "<git blob
//           sha1>", "lfs": {"sha256": "<hex>", "size": n, "pointerSize": n}?}, ...]}
//       (without "blobs=true" the hub lists {"rfilename"} alone, leaving nothing to check a file by;
//       a large-storage file's blobId is that of its pointer, so its lfs sha256 is what counts)
//   GET {endpoint}/{repo}/resolve/{commit}/{path}   -> the file's bytes, or a redirect to them
// with "Authorization: Bearer <token>" on both (over https, or plain http to a loopback address).
// The listing has no checksum of its own and travels over https only (loopback excepted); the
// files may follow redirects to plain http, as each is checked against the listing. Files land in the standard cache layout:
//   {cache}/models--{owner}--{name}/snapshots/{commit}/{path}
// Every name the hub supplies is checked before it becomes a path, and every file is checked
// against the hash the listing publishes before it is kept.
//
// Thread: a client belongs to one thread at a time; progress callbacks run on that thread.
namespace platform::hub {

struct RepoFile {
    std::string path;
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;     // of the content (large files)
    std::optional<std::string> blob_sha1;  // git blob id of the content (small files)
};

struct RepoInfo {
    std::string commit;
    std::vector<RepoFile> files;  // in the hub's order
};

struct Progress {
    std::function<void(std::string const& path, std::optional<uint64_t> size)> on_begin;
    std::function<void(uint64_t start_offset)> on_start;
    std::function<void(uint64_t bytes)> on_chunk;
    std::function<void()> on_complete;
};

struct ClientOptions {
    std::string endpoint;  // no trailing "/"
    std::filesystem::path cache_dir;
    std::optional<std::string> token;
};

// The endpoint: FENDRA_HUB_ENDPOINT when set, else the public hub.
std::string default_endpoint();

// "owner/name" with letters, digits, "-", "_" and "." only, and neither part "." or "..".
bool is_valid_repo_id(std::string_view repo);
// Lower-case or upper-case hex of 7 to 64 digits.
bool is_valid_commit(std::string_view commit);
// A relative path of non-empty parts, none "." or "..", without NUL or backslash.
bool is_valid_repo_path(std::string_view path);

// The cache folder of a repository: "models--owner--name".
std::string repo_folder_name(std::string_view repo);

class Client {
public:
    static Result<Client> create(ClientOptions options);

    // The repository's commit and files at a revision ("main").
    Result<RepoInfo> repo_info(std::string const& repo, std::string const& revision);

    // Downloads one listed file into the snapshot folder of the commit and answers its path.
    Result<std::filesystem::path> download(std::string const& repo, RepoInfo const& info,
                                           RepoFile const& file, Progress const& progress);

    std::filesystem::path snapshot_dir(std::string const& repo, std::string const& commit) const;

private:
    explicit Client(ClientOptions options) : m_options(std::move(options)) {}
    ClientOptions m_options;
};

}  // namespace platform::hub
