#include "platform/hub/testing/fake_hub.h"

#include <nlohmann/json.hpp>

#include "platform/hub/hash.h"

namespace platform::hub::testing {
namespace {

using Json = nlohmann::ordered_json;

std::string digest_hex(Digest::Kind kind, std::string_view header, std::string_view bytes) {
    auto d = Digest::create(kind).value();
    d.update(header);
    d.update(bytes);
    return d.finish_hex();
}

bool weights_file(std::string const& path) {
    for (char const* suffix : {".bin", ".safetensors", ".onnx", ".npz", ".gguf", ".pt"})
        if (path.ends_with(suffix)) return true;
    return false;
}

// "%2F" and the like back to bytes.
std::string url_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

net::TestResponse json_answer(int status, Json const& body) {
    return {.status = status, .headers = {{"Content-Type", "application/json; charset=utf-8"}}, .body = body.dump()};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(Digest::Kind::Sha256, "", bytes); }

std::string git_blob_sha1(std::string_view bytes) {
    std::string header = fmt::format("blob {}", bytes.size());
    header.push_back('\0');
    return digest_hex(Digest::Kind::Sha1, header, bytes);
}

std::string FakeHub::lfs_pointer(std::string const& content) {
    return fmt::format("version https://git-lfs.github.com/spec/v1\noid sha256:{}\nsize {}\n", sha256_hex(content),
                       content.size());
}

Result<std::unique_ptr<FakeHub>> FakeHub::start(std::optional<std::string> token) {
    std::unique_ptr<FakeHub> hub(new FakeHub());
    hub->m_token = std::move(token);
    auto server = net::TestHttpServer::start([h = hub.get()](net::TestRequest const& r) { return h->handle(r); });
    if (!server) return std::unexpected(server.error());
    hub->m_server = std::move(*server);
    return hub;
}

void FakeHub::add_file(std::string const& repo, std::string const& path, std::string content, Storage storage) {
    bool lfs = storage == Storage::Lfs || (storage == Storage::Automatic && weights_file(path));
    std::lock_guard lock(m_mutex);
    m_repos[repo][path] = File{.content = std::move(content), .lfs = lfs};
}

void FakeHub::forbid(std::string const& repo) {
    std::lock_guard lock(m_mutex);
    m_forbidden.insert(repo);
}

void FakeHub::tamper(std::string const& repo, std::string const& path, std::string served) {
    std::lock_guard lock(m_mutex);
    m_repos[repo][path].served = std::move(served);
}

net::TestResponse FakeHub::repo_info(std::string const& repo, bool blobs) {
    auto const& files = m_repos.at(repo);
    Json siblings = Json::array();
    for (auto const& [path, file] : files) {
        Json s{{"rfilename", path}};
        if (blobs) {
            if (file.lfs) {
                auto pointer = lfs_pointer(file.content);
                s["blobId"] = git_blob_sha1(pointer);
                s["size"] = file.content.size();
                s["lfs"] = {{"sha256", sha256_hex(file.content)},
                            {"size", file.content.size()},
                            {"pointerSize", pointer.size()}};
            } else {
                s["blobId"] = git_blob_sha1(file.content);
                s["size"] = file.content.size();
            }
        }
        siblings.push_back(std::move(s));
    }
    auto slash = repo.find('/');
    return json_answer(200, Json{{"_id", "6570a1b2c3d4e5f601234567"},
                                 {"id", repo},
                                 {"modelId", repo},
                                 {"author", repo.substr(0, slash)},
                                 {"sha", m_commit},
                                 {"lastModified", "2024-05-01T12:00:00.000Z"},
                                 {"private", false},
                                 {"disabled", false},
                                 {"gated", false},
                                 {"downloads", 0},
                                 {"likes", 0},
                                 {"tags", Json::array()},
                                 {"createdAt", "2024-01-01T00:00:00.000Z"},
                                 {"siblings", siblings}});
}

net::TestResponse FakeHub::handle(net::TestRequest const& request) {
    std::lock_guard lock(m_mutex);
    std::string target = request.path;
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
        query = target.substr(q + 1);
        target.resize(q);
    }
    if (target.starts_with("/lfs-storage/")) {
        auto sha = target.substr(std::string_view("/lfs-storage/").size());
        for (auto const& [repo, files] : m_repos)
            for (auto const& [path, file] : files)
                if (file.lfs && sha256_hex(file.content) == sha)
                    return {.body = file.served.value_or(file.content)};
        return {.status = 404};
    }
    constexpr std::string_view api = "/api/models/";
    if (target.starts_with(api)) {
        auto rest = target.substr(api.size());
        auto at = rest.find("/revision/");
        auto repo = url_decode(rest.substr(0, at));
        auto revision = at == std::string::npos ? std::string("main") : url_decode(rest.substr(at + 10));
        if (m_forbidden.contains(repo)) return json_answer(403, Json{{"error", "Access to this repository is restricted."}});
        if (!m_repos.contains(repo) || (revision != "main" && revision != m_commit))
            return json_answer(404, Json{{"error", "Repository not found"}});
        bool blobs = false;
        for (size_t pos = 0; pos <= query.size();) {
            auto end = query.find('&', pos);
            if (end == std::string::npos) end = query.size();
            if (query.substr(pos, end - pos) == "blobs=true") blobs = true;
            pos = end + 1;
        }
        return repo_info(repo, blobs);
    }
    // /{owner}/{name}/resolve/{revision}/{path}
    auto resolve = target.find("/resolve/");
    if (resolve == std::string::npos) return {.status = 404};
    auto repo = url_decode(target.substr(1, resolve - 1));
    auto rest = target.substr(resolve + 9);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return {.status = 404};
    auto revision = rest.substr(0, slash);
    auto path = url_decode(rest.substr(slash + 1));
    if (m_forbidden.contains(repo)) return json_answer(403, Json{{"error", "Access to this repository is restricted."}});
    if (m_token) {
        auto it = request.headers.find("authorization");
        if (it == request.headers.end() || it->second != "Bearer " + *m_token)
            return json_answer(401, Json{{"error", "Invalid credentials in Authorization header"}});
    }
    auto repo_it = m_repos.find(repo);
    if (repo_it == m_repos.end() || (revision != "main" && revision != m_commit))
        return json_answer(404, Json{{"error", "Repository not found"}});
    auto file_it = repo_it->second.find(path);
    if (file_it == repo_it->second.end()) return json_answer(404, Json{{"error", "Entry not found"}});
    auto const& file = file_it->second;
    if (file.lfs) {
        auto sha = sha256_hex(file.content);
        return {.status = 302,
                .headers = {{"Location", m_server->base_url() + "/lfs-storage/" + sha},
                            {"X-Repo-Commit", m_commit},
                            {"X-Linked-Etag", "\"" + sha + "\""},
                            {"X-Linked-Size", std::to_string(file.content.size())}}};
    }
    return {.headers = {{"X-Repo-Commit", m_commit}, {"ETag", "\"" + git_blob_sha1(file.content) + "\""}},
            .body = file.served.value_or(file.content)};
}

}  // namespace platform::hub::testing
