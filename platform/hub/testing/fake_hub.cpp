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

// A refusal as the hub words it: the JSON body and the two headers its client reads.
net::TestResponse refusal(int status, std::string const& code, std::string const& message) {
    auto answer = json_answer(status, Json{{"error", message}});
    if (!code.empty()) answer.headers.emplace_back("X-Error-Code", code);
    answer.headers.emplace_back("X-Error-Message", message);
    return answer;
}

// The first byte of "Range: bytes=N-", when the request has one of that form.
std::optional<uint64_t> range_start(net::TestRequest const& request) {
    auto it = request.headers.find("range");
    if (it == request.headers.end() || !it->second.starts_with("bytes=") || !it->second.ends_with("-"))
        return std::nullopt;
    auto digits = it->second.substr(6, it->second.size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(digits);
}

bool is_body_fault(Fault f) { return f == Fault::CutHalfway || f == Fault::Drip || f == Fault::HoldHalfway; }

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
    return start(FakeHubOptions{.token = std::move(token)});
}

Result<std::unique_ptr<FakeHub>> FakeHub::start(FakeHubOptions options) {
    std::unique_ptr<FakeHub> hub(new FakeHub());
    hub->m_token = std::move(options.token);
    net::TestServerOptions hub_options{.tls_certificate = options.tls_certificate};
    net::TestServerOptions storage_options{.address = "127.0.0.2", .tls_certificate = options.tls_certificate};
    auto storage = net::TestHttpServer::start([h = hub.get()](net::TestRequest const& r) { return h->handle_storage(r); },
                                              storage_options);
    if (!storage) return std::unexpected(storage.error());
    hub->m_storage = std::move(*storage);
    auto server = net::TestHttpServer::start([h = hub.get()](net::TestRequest const& r) { return h->handle(r); },
                                             hub_options);
    if (!server) return std::unexpected(server.error());
    hub->m_server = std::move(*server);
    return hub;
}

FakeHub::~FakeHub() {
    release_held();
    // The servers' threads call back into this object: they end before the rest of it.
    m_server.reset();
    m_storage.reset();
}

void FakeHub::gate(std::string const& repo) {
    std::lock_guard lock(m_mutex);
    m_gated.insert(repo);
}

void FakeHub::grant(std::string const& repo) {
    std::lock_guard lock(m_mutex);
    m_granted.insert(repo);
}

void FakeHub::inject(std::string const& path, Fault fault, int times) {
    std::lock_guard lock(m_mutex);
    for (int i = 0; i < times; ++i) m_faults[path].push_back(fault);
}

void FakeHub::release_held() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_release_cv.notify_all();
}

uint64_t FakeHub::served_bytes(std::string const& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_served.find(path);
    return it == m_served.end() ? 0 : it->second;
}

std::optional<Fault> FakeHub::take_fault(std::string const& path, bool body_fault) {
    auto it = m_faults.find(path);
    if (it == m_faults.end() || it->second.empty() || is_body_fault(it->second.front()) != body_fault)
        return std::nullopt;
    Fault f = it->second.front();
    it->second.erase(it->second.begin());
    return f;
}

net::TestResponse FakeHub::body(net::TestRequest const& request, std::string const& path, std::string const& bytes,
                                std::vector<std::pair<std::string, std::string>> headers) {
    uint64_t size = bytes.size();
    uint64_t start = range_start(request).value_or(0);
    headers.emplace_back("Accept-Ranges", "bytes");
    if (range_start(request) && start >= size && size > 0) {
        headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return {.status = 416, .headers = std::move(headers)};
    }
    net::TestResponse answer{.headers = std::move(headers), .body = bytes.substr(static_cast<size_t>(start))};
    if (range_start(request)) {
        answer.status = 206;
        answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, size - 1, size));
    }
    auto fault = take_fault(path, true);
    uint64_t half = answer.body.size() / 2;
    if (fault == Fault::CutHalfway) answer.cut_after_bytes = std::max<uint64_t>(half, 1);
    if (fault == Fault::Drip) answer.piece_bytes = 2;
    answer.before_piece = [this, path, fault, half](uint64_t sent, size_t piece) {
        std::unique_lock lock(m_mutex);
        if (fault == Fault::HoldHalfway && sent >= half) {
            m_release_cv.wait(lock, [&] { return m_released; });
            return false;  // the held connection is dropped once let go
        }
        if (fault == Fault::Drip && sent > 0 && m_release_cv.wait_for(lock, std::chrono::seconds(1), [&] { return m_released; }))
            return false;
        m_served[path] += piece;
        return true;
    };
    return answer;
}

net::TestResponse FakeHub::handle_storage(net::TestRequest const& request) {
    std::lock_guard lock(m_mutex);
    // Signed storage takes its authority from the address alone and refuses a second one.
    if (request.headers.contains("authorization"))
        return {.status = 400,
                .headers = {{"Content-Type", "application/xml"}},
                .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidArgument</Code><Message>Only "
                        "one auth mechanism allowed; only the X-Amz-Algorithm query parameter, Signature query "
                        "string parameter or the Authorization header should be specified</Message></Error>"};
    std::string target = request.path;
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
        query = target.substr(q + 1);
        target.resize(q);
    }
    if (query != "X-Amz-Signature=" + m_signature)
        return {.status = 403, .headers = {{"Content-Type", "application/xml"}},
                .body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"};
    if (!target.starts_with("/repos/")) return {.status = 404};
    auto sha = target.substr(std::string_view("/repos/").size());
    for (auto const& [repo, files] : m_repos)
        for (auto const& [path, file] : files)
            if (file.lfs && sha256_hex(file.content) == sha)
                return body(request, path, file.served.value_or(file.content),
                            {{"Content-Type", "application/octet-stream"}, {"ETag", "\"" + sha + "\""}});
    return {.status = 404};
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
                                 {"gated", m_gated.contains(repo) ? Json("manual") : Json(false)},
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
    // A token the hub does not know (expired or revoked) is refused whatever it asks for.
    auto auth = request.headers.find("authorization");
    bool has_token = auth != request.headers.end();
    if (has_token && m_token && auth->second != "Bearer " + *m_token)
        return refusal(401, "", "Invalid credentials in Authorization header");
    constexpr std::string_view api = "/api/models/";
    if (target.starts_with(api)) {
        auto rest = target.substr(api.size());
        auto at = rest.find("/revision/");
        auto repo = url_decode(rest.substr(0, at));
        auto revision = at == std::string::npos ? std::string("main") : url_decode(rest.substr(at + 10));
        if (m_forbidden.contains(repo)) return json_answer(403, Json{{"error", "Access to this repository is restricted."}});
        if (!m_repos.contains(repo)) return refusal(404, "RepoNotFound", "Repository not found");
        if (revision != "main" && revision != m_commit)
            return refusal(404, "RevisionNotFound", fmt::format("Invalid rev id: {}", revision));
        if (auto fault = take_fault("", false)) {
            if (*fault == Fault::TooManyRequests)
                return {.status = 429, .headers = {{"Retry-After", "1"}}, .body = "Too Many Requests"};
            return {.status = 503, .body = "Service Unavailable"};
        }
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
    if (m_token && !has_token && !m_gated.contains(repo))
        return refusal(401, "", "Invalid credentials in Authorization header");
    auto repo_it = m_repos.find(repo);
    if (repo_it == m_repos.end()) return refusal(404, "RepoNotFound", "Repository not found");
    if (revision != "main" && revision != m_commit)
        return refusal(404, "RevisionNotFound", fmt::format("Invalid rev id: {}", revision));
    if (m_gated.contains(repo) && !(has_token && m_granted.contains(repo))) {
        if (!has_token)
            return refusal(401, "GatedRepo",
                           fmt::format("Access to model {} is restricted. You must have access to it and be "
                                       "authenticated to access it. Please log in.",
                                       repo));
        return refusal(403, "GatedRepo",
                       fmt::format("Access to model {} is restricted and you are not in the authorized list. "
                                   "Visit {}/{} to ask for access.",
                                   repo, m_server->base_url(), repo));
    }
    auto file_it = repo_it->second.find(path);
    if (file_it == repo_it->second.end()) return refusal(404, "EntryNotFound", "Entry not found");
    if (auto fault = take_fault(path, false)) {
        if (*fault == Fault::TooManyRequests)
            return {.status = 429, .headers = {{"Retry-After", "1"}}, .body = "Too Many Requests"};
        return {.status = 503, .body = "Service Unavailable"};
    }
    auto const& file = file_it->second;
    if (file.lfs) {
        auto sha = sha256_hex(file.content);
        return {.status = 302,
                .headers = {{"Location", fmt::format("{}/repos/{}?X-Amz-Signature={}", m_storage->base_url(), sha,
                                                     m_signature)},
                            {"X-Repo-Commit", m_commit},
                            {"X-Linked-Etag", "\"" + sha + "\""},
                            {"X-Linked-Size", std::to_string(file.content.size())}}};
    }
    return body(request, path, file.served.value_or(file.content),
                {{"X-Repo-Commit", m_commit}, {"ETag", "\"" + git_blob_sha1(file.content) + "\""}});
}

}  // namespace platform::hub::testing
