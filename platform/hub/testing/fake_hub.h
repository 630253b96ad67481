#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/testing/test_server.h"

// A loopback model hub for tests, answering as the public hub's API documents:
//
//   GET /api/models/{owner}/{name}/revision/{revision}
//       -> the repository's information: "_id", "id", "modelId", "author", "sha", "lastModified",
//          "private", "disabled", "gated", "downloads", "likes", "tags", "createdAt", and
//          "siblings" listing each file as {"rfilename": path} alone.
//   GET the same with the query "blobs=true"
//       -> each sibling also carries "blobId" (the git blob id), "size" (of the content) and, for a
//          file kept in large-file storage, "lfs": {"sha256", "size", "pointerSize"}. The blob id
//          of such a file is that of its pointer text, not of its content.
//   GET /{owner}/{name}/resolve/{revision}/{path}
//       -> a git file's bytes with "X-Repo-Commit" and its blob id as "ETag"; a large-storage
//          file answers 302 to its content on the storage host ("/lfs-storage/{sha256}"), with
//          "X-Linked-Etag" and "X-Linked-Size".
//
// A repository nobody may read answers 403 everywhere; an unknown one 404 {"error": ...}. When a
// token is set, resolve requests without "Authorization: Bearer <token>" answer 401.
//
// Thread: files may be added while the server runs; the handler runs on connection threads.
namespace platform::hub::testing {

enum class Storage {
    Automatic,  // large-file storage for model weights (.bin, .safetensors, .onnx, .npz, .gguf, .pt)
    Git,
    Lfs,
};

class FakeHub {
public:
    static Result<std::unique_ptr<FakeHub>> start(std::optional<std::string> token = std::nullopt);

    void add_file(std::string const& repo, std::string const& path, std::string content,
                  Storage storage = Storage::Automatic);
    void forbid(std::string const& repo);
    // Serves different bytes than the listing describes, as a tampering host would.
    void tamper(std::string const& repo, std::string const& path, std::string served);

    std::string const& commit() const { return m_commit; }
    std::string base_url() const { return m_server->base_url(); }
    std::vector<net::TestRequest> requests() const { return m_server->requests(); }

    // The pointer text that stands in git for a large-storage file.
    static std::string lfs_pointer(std::string const& content);

private:
    struct File {
        std::string content;
        bool lfs = false;
        std::optional<std::string> served;
    };
    net::TestResponse handle(net::TestRequest const& request);
    net::TestResponse repo_info(std::string const& repo, bool blobs);

    std::optional<std::string> m_token;
    std::string m_commit = "5c3a1e0f9b8d7c6a5b4e3d2c1b0a9f8e7d6c5b4a";
    mutable std::mutex m_mutex;                                 // guards the two maps
    std::map<std::string, std::map<std::string, File>> m_repos;  // repo -> path -> file
    std::set<std::string> m_forbidden;
    std::unique_ptr<net::TestHttpServer> m_server;
};

// Hex digests of test content.
std::string sha256_hex(std::string_view bytes);
std::string git_blob_sha1(std::string_view bytes);

}  // namespace platform::hub::testing
