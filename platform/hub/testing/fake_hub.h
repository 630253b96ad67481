#pragma once

#include <condition_variable>
#include <filesystem>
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
//          file answers 302 to its content on the storage host, a second loopback address
//          (127.0.0.2, as the real storage is another host), at a signed address
//          ("/repos/{sha256}?X-Amz-Signature=..."), with "X-Linked-Etag" and "X-Linked-Size".
//          The storage refuses a request that carries an Authorization header (400, as signed
//          storage does) or lacks the signature (403).
// Bodies honour "Range: bytes=N-" (206 with Content-Range; 416 past the end).
//
// Refusals carry the hub's "X-Error-Code" and "X-Error-Message" headers and a JSON {"error"}:
// - an unknown repository, revision or file: 404 "RepoNotFound" / "RevisionNotFound" /
//   "EntryNotFound";
// - a request with a token the hub does not know (expired, revoked): 401 "Invalid credentials in
//   Authorization header", on every request;
// - when the hub has a token, a resolve request without it: 401;
// - a gated repository: its listing answers as any other (with "gated": "manual"); its files
//   answer 401 "GatedRepo" without a token and 403 "GatedRepo" with one not granted access, and
//   are served to the token once granted;
// - a repository nobody may read (forbid): 403 everywhere.
//
// Faults make it the harsher peer a real network is: 429 (with Retry-After) and 503 answers,
// bodies cut half-way, bodies that drip 2 bytes a second, and bodies held half-way until
// released.
//
// Thread: files may be added while the server runs; the handler runs on connection threads.
namespace platform::hub::testing {

enum class Storage {
    Automatic,  // large-file storage for model weights (.bin, .safetensors, .onnx, .npz, .gguf, .pt)
    Git,
    Lfs,
};

enum class Fault {
    TooManyRequests,     // 429 with "Retry-After: 1"
    ServiceUnavailable,  // 503
    CutHalfway,          // the body breaks off after half its bytes
    Drip,                // the body goes out 2 bytes a second
    HoldHalfway,         // half the body, then nothing until release_held()
};

struct FakeHubOptions {
    std::optional<std::string> token;
    // Serve https (hub and storage) with this certificate of make_test_certificate.
    std::optional<std::filesystem::path> tls_certificate;
};

class FakeHub {
public:
    static Result<std::unique_ptr<FakeHub>> start(std::optional<std::string> token = std::nullopt);
    static Result<std::unique_ptr<FakeHub>> start(FakeHubOptions options);
    ~FakeHub();

    void add_file(std::string const& repo, std::string const& path, std::string content,
                  Storage storage = Storage::Automatic);
    void forbid(std::string const& repo);
    void gate(std::string const& repo);
    // The token's user accepted a gated repository's conditions: its files are served to the token.
    void grant(std::string const& repo);
    // Serves different bytes than the listing describes, as a tampering host would.
    void tamper(std::string const& repo, std::string const& path, std::string served);
    // The next `times` answers for a file (its path in the repository) or, with an empty path,
    // for a listing, misbehave. Status faults hit the hub's answer, body faults the body.
    void inject(std::string const& path, Fault fault, int times = 1);
    // Held bodies go on, and none is held any more.
    void release_held();

    // Body bytes sent for a file, over all requests, and how many requests its body had.
    uint64_t served_bytes(std::string const& path) const;

    std::string const& commit() const { return m_commit; }
    std::string base_url() const { return m_server->base_url(); }
    std::string storage_url() const { return m_storage->base_url(); }
    std::vector<net::TestRequest> requests() const { return m_server->requests(); }
    std::vector<net::TestRequest> storage_requests() const { return m_storage->requests(); }

    // The pointer text that stands in git for a large-storage file.
    static std::string lfs_pointer(std::string const& content);

private:
    struct File {
        std::string content;
        bool lfs = false;
        std::optional<std::string> served;
    };
    net::TestResponse handle(net::TestRequest const& request);
    net::TestResponse handle_storage(net::TestRequest const& request);
    net::TestResponse repo_info(std::string const& repo, bool blobs);
    // The body of a file, honouring Range, with any body fault for it applied.
    net::TestResponse body(net::TestRequest const& request, std::string const& path, std::string const& bytes,
                           std::vector<std::pair<std::string, std::string>> headers);
    std::optional<Fault> take_fault(std::string const& path, bool body_fault);

    std::optional<std::string> m_token;
    std::string m_commit = "5c3a1e0f9b8d7c6a5b4e3d2c1b0a9f8e7d6c5b4a";
    std::string m_signature = "6d1f0c4b2a9e8d7c";  // of the storage addresses it hands out
    mutable std::mutex m_mutex;                                 // guards everything below
    std::map<std::string, std::map<std::string, File>> m_repos;  // repo -> path -> file
    std::set<std::string> m_forbidden;
    std::set<std::string> m_gated;
    std::set<std::string> m_granted;
    std::map<std::string, std::vector<Fault>> m_faults;  // path -> faults still to come
    std::map<std::string, uint64_t> m_served;            // path -> body bytes sent
    std::condition_variable m_release_cv;
    bool m_released = false;
    std::unique_ptr<net::TestHttpServer> m_server;
    std::unique_ptr<net::TestHttpServer> m_storage;
};

// Hex digests of test content.
std::string sha256_hex(std::string_view bytes);
std::string git_blob_sha1(std::string_view bytes);

}  // namespace platform::hub::testing
