#include "platform/hub/hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/hub/hash.h"
#include "platform/net/http.h"

namespace platform::hub {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The path of a repository file inside a URL: each part escaped.
std::string url_path(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (is_name_char(static_cast<char>(c)) || c == '/' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Writes a download to a temporary beside its final name, checks its hash, then renames it.
class PartFile {
public:
    explicit PartFile(fs::path target) : m_target(std::move(target)), m_part(m_target.string() + ".part") {}
    ~PartFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_kept) ::unlink(m_part.c_str());
    }
    Result<void> open() {
        m_fd = ::open(m_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd < 0)
            return fail("Failed to create '{}': {}", m_part.string(), platform::fs::errno_text(errno));
        return {};
    }
    Result<void> write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("Failed to write '{}': {}", m_part.string(), platform::fs::errno_text(errno));
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }
    Result<void> keep() {
        if (::fsync(m_fd) != 0 || ::close(m_fd) != 0) {
            m_fd = -1;
            return fail("Failed to write '{}': {}", m_part.string(), platform::fs::errno_text(errno));
        }
        m_fd = -1;
        std::error_code ec;
        fs::rename(m_part, m_target, ec);
        if (ec) return fail("Failed to move '{}' into place: {}", m_target.string(), ec.message());
        m_kept = true;
        return {};
    }

private:
    fs::path m_target;
    fs::path m_part;
    int m_fd = -1;
    bool m_kept = false;
};

}  // namespace

std::string default_endpoint() {
    if (char const* e = std::getenv("FENDRA_HUB_ENDPOINT"); e && *e) {
        std::string endpoint = e;
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
        return endpoint;
    }
    return "https://huggingface.co";
}

bool is_valid_repo_id(std::string_view repo) {
    size_t slash = repo.find('/');
    if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) return false;
    for (auto part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part)
            if (!is_name_char(c)) return false;
    }
    return true;
}

bool is_valid_commit(std::string_view commit) {
    return commit.size() >= 7 && commit.size() <= 64 && is_hex(commit);
}

bool is_valid_repo_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..") return false;
        pos = end + 1;
    }
    return true;
}

std::string repo_folder_name(std::string_view repo) {
    std::string out = "models--";
    for (char c : repo) {
        if (c == '/')
            out += "--";
        else
            out.push_back(c);
    }
    return out;
}

Result<Client> Client::create(ClientOptions options) {
    if (options.endpoint.empty()) return fail("the hub endpoint is empty");
    if (options.cache_dir.empty()) return fail("the hub cache directory is empty");
    TRY_VOID(platform::fs::create_directories(options.cache_dir));
    while (options.endpoint.back() == '/') options.endpoint.pop_back();
    return Client(std::move(options));
}

fs::path Client::snapshot_dir(std::string const& repo, std::string const& commit) const {
    return m_options.cache_dir / repo_folder_name(repo) / "snapshots" / commit;
}

Result<RepoInfo> Client::repo_info(std::string const& repo, std::string const& revision) {
    if (!is_valid_repo_id(repo)) return fail("invalid repository id '{}'", repo);
    // "blobs=true" asks for each file's size, git blob id and large-file sha256; without it the
    // hub lists bare names. The listing carries no checksum of its own, so it travels over https
    // end to end (a loopback test hub excepted); the files it describes are checked against it.
    net::Request request{
        .url = fmt::format("{}/api/models/{}/revision/{}?blobs=true", m_options.endpoint, repo,
                           url_path(revision)),
        .schemes = net::Schemes::HttpsOnly,
        .bearer_token = m_options.token};
    auto body = TRY(net::get_text(request));
    Json doc;
    try {
        doc = Json::parse(body);
    } catch (Json::exception const& e) {
        return fail("the hub's answer for '{}' is not JSON: {}", repo, e.what());
    }
    if (!doc.is_object() || !doc.contains("sha") || !doc["sha"].is_string())
        return fail("the hub's answer for '{}' has no commit", repo);
    RepoInfo info;
    info.commit = lower(doc["sha"].get<std::string>());
    if (!is_valid_commit(info.commit)) return fail("the hub answered an invalid commit id for '{}'", repo);
    auto const& siblings = doc.contains("siblings") ? doc["siblings"] : Json::array();
    if (!siblings.is_array()) return fail("the hub's file list for '{}' is not a list", repo);
    for (auto const& s : siblings) {
        if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string())
            return fail("the hub's file list for '{}' holds an entry without a name", repo);
        RepoFile file{.path = s["rfilename"].get<std::string>()};
        if (!is_valid_repo_path(file.path))
            return fail("the hub listed an unsafe file name '{}' in '{}'", file.path, repo);
        if (s.contains("size") && s["size"].is_number_unsigned()) file.size = s["size"].get<uint64_t>();
        if (s.contains("lfs") && s["lfs"].is_object() && s["lfs"].contains("sha256") &&
            s["lfs"]["sha256"].is_string())
            file.sha256 = lower(s["lfs"]["sha256"].get<std::string>());
        if (s.contains("blobId") && s["blobId"].is_string())
            file.blob_sha1 = lower(s["blobId"].get<std::string>());
        if (file.sha256 && (file.sha256->size() != 64 || !is_hex(*file.sha256)))
            return fail("the hub listed an invalid hash for '{}'", file.path);
        if (file.blob_sha1 && (file.blob_sha1->size() != 40 || !is_hex(*file.blob_sha1)))
            return fail("the hub listed an invalid blob id for '{}'", file.path);
        info.files.push_back(std::move(file));
    }
    return info;
}

Result<fs::path> Client::download(std::string const& repo, RepoInfo const& info, RepoFile const& file,
                                  Progress const& progress) {
    if (!is_valid_repo_id(repo)) return fail("invalid repository id '{}'", repo);
    if (!is_valid_commit(info.commit)) return fail("invalid commit id '{}'", info.commit);
    if (!is_valid_repo_path(file.path)) return fail("unsafe file name '{}'", file.path);
    if (!file.sha256 && !file.blob_sha1) return fail("the hub published no hash for '{}'", file.path);
    fs::path target = snapshot_dir(repo, info.commit) / file.path;
    TRY_VOID(platform::fs::create_directories(target.parent_path()));
    if (progress.on_begin) progress.on_begin(file.path, file.size);

    PartFile part(target);
    TRY_VOID(part.open());
    auto sha256 = TRY(Digest::create(Digest::Kind::Sha256));
    auto sha1 = TRY(Digest::create(Digest::Kind::Sha1));
    bool blob_header_done = false;
    uint64_t received = 0;
    if (progress.on_start) progress.on_start(0);
    net::Request request{
        .url = fmt::format("{}/{}/resolve/{}/{}", m_options.endpoint, repo, info.commit, url_path(file.path)),
        .bearer_token = m_options.token};
    auto response = net::get_stream(
        request,
        [&](std::string_view chunk) -> Result<void> {
            if (!blob_header_done) return fail("the hub did not say how large '{}' is", file.path);
            TRY_VOID(part.write(chunk));
            sha256.update(chunk);
            sha1.update(chunk);
            received += chunk.size();
            if (progress.on_chunk) progress.on_chunk(chunk.size());
            return {};
        },
        [&](net::ResponseInfo const& r) -> Result<void> {
            // A git blob id hashes "blob <size>\0" before the content, so the size must be known.
            auto size = file.size ? file.size : r.content_length;
            if (!size) return fail("the hub did not say how large '{}' is", file.path);
            std::string header = fmt::format("blob {}", *size);
            header.push_back('\0');
            sha1.update(header);
            blob_header_done = true;
            return {};
        });
    if (!response) return std::unexpected(response.error());
    if (!blob_header_done) {  // an empty body: no chunk and no length callback
        std::string header = "blob 0";
        header.push_back('\0');
        sha1.update(header);
    }
    if (file.size && *file.size != received)
        return fail("'{}' from '{}' is {} bytes, the hub listed {}", file.path, repo, received, *file.size);
    if (file.sha256) {
        auto got = sha256.finish_hex();
        if (got != *file.sha256)
            return fail("'{}' from '{}' does not match its published hash", file.path, repo);
    } else {
        auto got = sha1.finish_hex();
        if (got != *file.blob_sha1)
            return fail("'{}' from '{}' does not match its published hash", file.path, repo);
    }
    TRY_VOID(part.keep());
    if (progress.on_complete) progress.on_complete();
    return target;
}

}  // namespace platform::hub
