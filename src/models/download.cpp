#include "src/models/download.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/hub/hash.h"
#include "platform/hub/hub.h"
#include "platform/net/http.h"
#include "platform/runtime/runtime.h"
#include "src/media_tools/tool_paths.h"
#include "src/models/config.h"
#include "src/models/hf_auth.h"
#include "src/models/install.h"
#include "src/models/storage.h"
#include "src/models/whisper_ranks.h"
#include "platform/base/text.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr char const* kNoToken = "No Hugging Face token found. Please sign in first.";

bool is_tools_member(ModelInGroup const& m) { return m.type == "ffmpeg" || m.id == "ffmpeg-binaries"; }

std::string strip_trailing(std::string s, char c) {
    while (!s.empty() && s.back() == c) s.pop_back();
    return s;
}

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The pid of a "<prefix><pid>-..." name, when it has that form.
std::optional<pid_t> pid_of(std::string const& name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    auto rest = name.substr(prefix.size());
    auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || rest.find_first_not_of("0123456789") != dash || dash > 9)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
}

// Removes the per-command folders of processes that no longer run (killed or crashed commands).
void sweep_dead_staging(fs::path const& parent, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = pid_of(it->path().filename().string(), prefix);
        if (!pid || *pid == ::getpid() || process_alive(*pid)) continue;
        if (it->is_directory(ec) && !it->is_symlink(ec)) (void)platform::fs::remove_recursive(it->path());
    }
}

constexpr std::string_view kCommandCachePrefix = "fendra-hf-cache-";

// The temporary cache directory of one command: a fresh directory made by mkdtemp inside the
// download staging folder (on the models' own file system, never a RAM-backed system temp), so
// two commands never share one and nobody can plant it beforehand. Removed with all it holds on
// every way out; those of killed commands go at the next command's start.
Result<platform::fs::TempDir> make_temp_cache(fs::path const& app_data_dir) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) return platform::fail("Failed to get system time: {}", "the clock is before 1970");
    auto root = download_staging_dir(app_data_dir);
    if (auto made = platform::fs::create_directories(root); !made)
        return platform::fail("Failed to create temporary cache directory: {}", made.error());
    sweep_dead_staging(root, kCommandCachePrefix);
    // Earlier versions staged in the system's temporary folder: their leftovers go too.
    std::error_code ec;
    if (auto tmp = fs::temp_directory_path(ec); !ec) sweep_dead_staging(tmp, kCommandCachePrefix);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    auto dir = platform::fs::TempDir::create(fmt::format("{}{}-{}", kCommandCachePrefix, ::getpid(), ms), root);
    if (!dir) return platform::fail("Failed to create temporary cache directory: {}", dir.error());
    return dir;
}

// Holds an exclusive lock on a file for as long as it lives; another process waits its turn.
class FileLock {
public:
    static Result<FileLock> take(fs::path const& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return platform::fail("Failed to open '{}': {}", path.string(), platform::fs::errno_text(errno));
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return platform::fail("Failed to lock '{}': {}", path.string(), platform::fs::errno_text(err));
        }
        return FileLock(fd);
    }
    FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock() {
        if (m_fd >= 0) ::close(m_fd);
    }

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

bool env_flag(char const* name) {
    char const* value = std::getenv(name);
    if (!value) return false;
    auto text = ascii_lower(trim_unicode(value));
    return text == "1" || text == "on" || text == "yes" || text == "true";
}

// What the user can do about a refusal of the hub.
std::string refusal_hint(platform::hub::Client const& client, std::string const& repo) {
    auto const& failure = client.last_failure();
    if (!failure) return "";
    if (failure->error_code == "GatedRepo")
        return fmt::format(
            " (this model is gated: open {}/{} while signed in to that account, accept its conditions, then "
            "download again{})",
            client.endpoint(), repo, failure->status == 401 ? "; the hub did not accept the token sent" : "");
    if (failure->status == 401)
        return " (the Hugging Face token was refused; it may have expired or been revoked: sign in again, "
               "then download again)";
    return "";
}

// Two downloads of one member take turns, so one never clears a folder the other is filling.
std::shared_ptr<std::mutex> member_lock(std::string const& member_id) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> registry;  // guarded by registry_mutex
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[member_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

std::optional<std::string> checksum_for(ModelMetadata const& m, std::string const& entry) {
    if (!m.sha256) return std::nullopt;
    for (auto const& [file, hex] : *m.sha256)
        if (trim_unicode(file) == entry) return ascii_lower(trim_unicode(hex));
    return std::nullopt;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

Result<void> install_hub_member(platform::hub::Client& client, ModelInGroup const& member,
                                fs::path const& model_dir, ModelDownloadProgress& progress) {
    auto repo = trim_unicode(member.metadata.huggingface.value_or(""));
    auto info = client.repo_info(repo, "main");
    if (!info) return platform::fail("Failed to fetch model info: {}{}", info.error(), refusal_hint(client, repo));
    // Another process fetching the same repository takes turns with this one: both would write
    // the same partial files. Earlier commits' partial files are of no use any more.
    auto repo_cache = client.snapshot_dir(repo, info->commit).parent_path().parent_path();
    TRY_VOID(platform::fs::create_directories(repo_cache));
    auto repo_lock = TRY(FileLock::take(repo_cache.string() + ".lock"));
    {
        std::error_code ec;
        for (fs::directory_iterator it(repo_cache / "snapshots", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() != info->commit) (void)platform::fs::remove_recursive(it->path());
    }
    platform::hub::Progress hooks{
        .on_begin = [](std::string const&, std::optional<uint64_t>) {},
        .on_start = [&](uint64_t offset) { progress.count(offset); },
        .on_chunk = [&](uint64_t bytes) { progress.count(bytes); },
        .on_complete = [&] { progress.emit(true); },
    };
    for (auto const& file : info->files) {
        if (!matches_download_only(file.path, member.metadata.download_only)) continue;
        auto fetched = client.download(repo, *info, file, hooks);
        if (!fetched) {
            std::fprintf(stderr, "[models] download failed for %s from %s: %s (token provided: yes)\n",
                         file.path.c_str(), repo.c_str(), fetched.error().c_str());
            bool denied = fetched.error().find("status code 403") != std::string::npos;
            return platform::fail("Failed to download {} from {}: {}{}{}", file.path, repo, fetched.error(),
                                  denied
                                      ? " (access denied; ensure your Hugging Face token has access and you "
                                        "accepted the model license)"
                                      : "",
                                  refusal_hint(client, repo));
        }
    }
    auto snapshot = client.snapshot_dir(repo, info->commit);
    // The fetched files stay until the member is installed, so that a later command resumes them.
    auto installed = install_model_folder(model_dir, [&](fs::path const& staging) -> Result<void> {
        TRY_VOID(materialize_snapshot(snapshot, staging));
        TRY_VOID(add_whisper_ranks(client, member, staging, model_dir));
        if (member.metadata.model_package) {
            auto const& files = member.metadata.download_only;
            if (!files || files->size() != 1)
                return platform::fail("Model '{}' wraps a model package but does not name one file", member.id);
            TRY_VOID(wrap_as_model_package(staging, trim_unicode(files->front()), *member.metadata.model_package));
        }
        return write_model_revision_file(staging, member.metadata.revision);
    });
    if (installed) (void)platform::fs::remove_recursive(repo_cache);
    return installed;
}

Result<void> install_direct_member(ModelInGroup const& member, std::string const& base_url,
                                   fs::path const& cache, fs::path const& model_dir,
                                   ModelDownloadProgress& progress) {
    if (!member.metadata.download_only)
        return platform::fail("Direct-download model '{}' is missing download_only file list", member.id);
    if (member.metadata.download_only->empty())
        return platform::fail("Direct-download model '{}' has an empty download_only file list", member.id);
    auto download_dir = cache / "direct-downloads" / member.id;
    TRY_VOID(download_model_files_from_url(base_url, member.metadata, download_dir, progress));
    return install_model_folder(model_dir, [&](fs::path const& staging) -> Result<void> {
        TRY_VOID(materialize_direct_download(download_dir, staging));
        return write_model_revision_file(staging, member.metadata.revision);
    });
}

Result<void> download_ffmpeg_tools(ModelMetadata const& metadata, fs::path const& app_data_dir,
                                   DownloadHosts const& hosts, ModelDownloadProgress& progress) {
    auto tools_dir = utils::ffmpeg_tools_dir(app_data_dir);
    auto cache = TRY(make_temp_cache(app_data_dir));
    auto url = normalized_download_url(metadata.url);
    if (!url) return platform::fail("FFmpeg model is missing a direct download URL");
    if (!metadata.download_only) return platform::fail("FFmpeg model is missing a direct download file list");
    if (metadata.download_only->empty())
        return platform::fail("FFmpeg model has an empty direct download file list");
    auto download_dir = cache.path() / "ffmpeg-download";
    TRY_VOID(download_model_files_from_url(apply_download_host(*url, hosts.download_host), metadata,
                                           download_dir, progress));
    TRY_VOID(install_model_folder(tools_dir, [&](fs::path const& staging) -> Result<void> {
        TRY_VOID(materialize_direct_download(download_dir, staging));
        // The tools count as installed only when both programs lie at the folder's top; an archive
        // that holds them elsewhere would install and still leave every media job without tools.
        std::error_code ec;
        for (auto const* tool : {"ffmpeg", "ffprobe"})
            if (!fs::is_regular_file(staging / tool, ec))
                return platform::fail("The FFmpeg archive does not hold '{}' at its top level", tool);
        return {};
    }));
    TRY_VOID(utils::ensure_ffmpeg_tools_ready(app_data_dir));
    // Written last: tools whose preparation failed must not count as installed.
    TRY_VOID(write_model_revision_file(tools_dir, metadata.revision));
    progress.emit(true);
    return {};
}

}  // namespace

fs::path download_staging_dir(fs::path const& app_data_dir) { return app_data_dir / "models" / ".downloads"; }

DownloadHosts DownloadHosts::from_environment() {
    DownloadHosts hosts{.hub_endpoint = platform::hub::default_endpoint()};
    if (char const* host = std::getenv("FENDRA_DOWNLOAD_HOST"); host && *host)
        hosts.download_host = strip_trailing(trim_unicode(host), '/');
    return hosts;
}

std::optional<std::string> normalized_download_url(std::optional<std::string> const& url) {
    if (!url) return std::nullopt;
    auto text = strip_trailing(trim_unicode(*url), '/');
    if (text.empty()) return std::nullopt;
    return text;
}

std::string apply_download_host(std::string const& url, std::optional<std::string> const& host) {
    if (!host || host->empty()) return url;
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t path = url.find('/', scheme + 3);
    return *host + (path == std::string::npos ? "" : url.substr(path));
}

bool matches_download_only(std::string const& path, std::optional<std::vector<std::string>> const& patterns) {
    if (!path.empty() && path.front() == '.') return false;
    if (!patterns || patterns->empty()) return true;
    for (auto const& raw : *patterns) {
        auto pattern = strip_trailing(trim_unicode(raw), '/');
        if (pattern.empty()) continue;
        if (raw.find('/') != std::string::npos) {
            if (path == pattern || (path.size() > pattern.size() && path.starts_with(pattern + "/")))
                return true;
        } else if (path == pattern || path.ends_with("/" + pattern)) {
            return true;
        }
    }
    return false;
}

ModelDownloadProgress::ModelDownloadProgress(EventSink sink, std::string category, std::string id,
                                             uint64_t total)
    : m_sink(std::move(sink)),
      m_category(std::move(category)),
      m_id(std::move(id)),
      m_total(total),
      m_last_emit(std::chrono::steady_clock::now()) {}

void ModelDownloadProgress::count(uint64_t bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_downloaded = saturating_add(m_downloaded, bytes);
    }
    emit(false);
}

void ModelDownloadProgress::emit(bool force) {
    Json payload;
    {
        std::lock_guard lock(m_mutex);
        auto now = std::chrono::steady_clock::now();
        if (!force && now - m_last_emit < std::chrono::seconds(1)) return;
        m_last_emit = now;
        payload =
            Json{{"category", m_category}, {"id", m_id}, {"downloaded", m_downloaded}, {"total", m_total}};
    }
    if (m_sink) m_sink("model-download-progress", payload);
}

uint64_t expected_total_bytes(ModelGroupResolved const& group) {
    uint64_t total = 0;
    for (auto const& m : group.models) {
        double size = m.metadata.size;
        if (std::isnan(size) || size < 0) size = 0;
        double bytes = std::round(size * 1'000'000.0);
        uint64_t part = bytes >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(bytes);
        total = saturating_add(total, part);
    }
    return total;
}

Result<void> download_model_files_from_url(std::string const& base_url, ModelMetadata const& metadata,
                                           fs::path const& target, ModelDownloadProgress& progress) {
    if (auto made = platform::fs::create_directories(target); !made)
        return platform::fail("Failed to create model directory '{}': {}", target.string(), made.error());
    // A direct host gets the hub's stall rule and deadline: a peer that drips a few bytes a second
    // must end this download as it ends a hub one, not hold it for days.
    auto const policy = platform::hub::RetryPolicy::from_environment();
    for (auto const& raw : *metadata.download_only) {
        auto entry = trim_unicode(raw);
        if (entry.empty()) continue;
        if (entry.back() == '/')
            return platform::fail(
                "Direct-download model file '{}' must be an explicit file path, not a directory", entry);
        std::string relative = entry;
        while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
        // The entry becomes a path below the download folder: it must stay there.
        if (!platform::hub::is_valid_repo_path(relative))
            return platform::fail("Direct-download model file '{}' is not a safe relative path", entry);
        auto dest = target / relative;
        if (auto made = platform::fs::create_directories(dest.parent_path()); !made)
            return platform::fail("Failed to create model subdirectory '{}': {}", dest.parent_path().string(),
                                  made.error());
        auto url = strip_trailing(base_url, '/') + "/" + relative;
        auto expected = checksum_for(metadata, entry);
        // Content without a published checksum is only trusted over https, redirects included.
        if (!expected && !url.starts_with("https://"))
            return platform::fail("Failed to download '{}': {}", url,
                                  "no checksum is known for this file and it is not served over https");

        int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return platform::fail("Failed to create '{}': {}", dest.string(),
                                  platform::fs::errno_text(errno));
        auto digest = TRY(platform::hub::Digest::create(platform::hub::Digest::Kind::Sha256));
        std::optional<std::string> write_error;
        bool body_started = false;
        platform::net::Request request{
            .url = url,
            .schemes = expected ? platform::net::Schemes::HttpOrHttps : platform::net::Schemes::HttpsOnly,
            .stall_timeout_s = policy.stall_seconds,
            .stall_min_bytes_per_s = policy.stall_min_bytes_per_s,
            .deadline = policy.deadline};
        auto response = platform::net::get_stream(
            request,
            [&](std::string_view chunk) -> Result<void> {
                std::string_view rest = chunk;
                while (!rest.empty()) {
                    ssize_t n = ::write(fd, rest.data(), rest.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        write_error = fmt::format("Failed to write '{}': {}", dest.string(),
                                                  platform::fs::errno_text(errno));
                        return platform::fail("{}", *write_error);
                    }
                    rest.remove_prefix(static_cast<size_t>(n));
                }
                digest.update(chunk);
                progress.count(chunk.size());
                return {};
            },
            [&](platform::net::ResponseInfo const&) -> Result<void> {
                body_started = true;
                return {};
            });
        // close() can report a write the kernel deferred; the file is then not what was received.
        int closed = ::close(fd) == 0 ? 0 : errno;
        if (write_error) return std::unexpected(*write_error);
        if (!response && body_started)
            return platform::fail("Failed to read download stream from '{}': {}", url, response.error());
        if (!response) return platform::fail("Failed to download '{}': {}", url, response.error());
        if (closed != 0)
            return platform::fail("Failed to write '{}': {}", dest.string(), platform::fs::errno_text(closed));
        if (expected) {
            auto got = digest.finish_hex();
            if (got != *expected)
                return platform::fail("Failed to download '{}': checksum mismatch (expected {}, got {})", url,
                                      *expected, got);
        }
    }
    return {};
}

Result<DownloadPlan> plan_download(AppDataDirFn const& app_data_dir, RawModelsConfig const& catalogue,
                                   std::string const& category, std::string const& id, DownloadHosts hosts) {
    auto dir = app_data_dir();
    if (!dir) return platform::fail("Failed to get app data directory: {}", dir.error());
    auto config = TRY(load_config(*dir));
    auto backend = config.model_backend.value_or(std::string(kDefaultBackend));
    auto const* list = category_list(catalogue, category);
    if (!list)
        return platform::fail("Unknown category '{}', expected 'transcribe', 'tts', or 'basics'", category);
    ModelGroupResolved const* group = nullptr;
    for (auto const& g : *list)
        if (g.id == id) {
            group = &g;
            break;
        }
    if (!group) return platform::fail("Unknown model group '{}' in category '{}'", id, category);
    if (std::find(group->impl.begin(), group->impl.end(), backend) == group->impl.end())
        return platform::fail("Model group '{}' does not support backend '{}'", id, backend);
    DownloadPlan plan{.app_data_dir = *dir, .category = category, .group = *group, .hosts = std::move(hosts)};
    for (auto const& m : group->models)
        if (!is_tools_member(m) && model_uses_huggingface(m.metadata)) plan.hub_needed = true;
    if (plan.hub_needed) {
        if (env_flag("HF_HUB_OFFLINE"))
            return platform::fail(
                "HF_HUB_OFFLINE is set, so nothing can be downloaded from the Hugging Face hub. Unset "
                "HF_HUB_OFFLINE to download this model.");
        auto auth = load_hf_auth(*dir);
        if (!auth || !auth->access_token || trim_unicode(*auth->access_token).empty()) {
            // The stored sign-in comes first; a token in the environment is the hub client's own
            // fallback (HF_TOKEN, then the older HUGGING_FACE_HUB_TOKEN), white space trimmed.
            for (char const* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"}) {
                char const* value = std::getenv(name);
                if (!value || trim_unicode(value).empty()) continue;
                auth = HfAuthState{.access_token = trim_unicode(value)};
                break;
            }
        }
        if (!auth || !auth->access_token || trim_unicode(*auth->access_token).empty())
            return platform::fail(kNoToken);
        plan.token = usable_hf_token(auth);
        // A token that holds control characters would break the request header: refuse it.
        if (!plan.token)
            return platform::fail("The Hugging Face token holds control characters. Please sign in again.");
    }
    plan.total = expected_total_bytes(*group);
    return plan;
}

Result<void> run_download(DownloadPlan const& plan, EventSink const& sink) {
    ModelDownloadProgress progress(sink, plan.category, plan.group.id, plan.total);
    progress.emit(true);
    auto cache = TRY(make_temp_cache(plan.app_data_dir));
    std::optional<platform::hub::Client> client;
    if (plan.hub_needed) {
        if (!plan.token) return platform::fail(kNoToken);
        auto made = platform::hub::Client::create({.endpoint = plan.hosts.hub_endpoint,
                                                   .cache_dir = download_staging_dir(plan.app_data_dir) / "hub",
                                                   .token = plan.token,
                                                   .retry = platform::hub::RetryPolicy::from_environment()});
        if (!made) return platform::fail("Failed to initialise the model hub client: {}", made.error());
        client.emplace(std::move(*made));
    }
    for (auto const& member : plan.group.models) {
        auto lock = member_lock(is_tools_member(member) ? "ffmpeg-binaries" : member.id);
        std::lock_guard member_guard(*lock);
        if (is_model_downloaded(plan.app_data_dir, member)) continue;
        if (is_tools_member(member)) {
            TRY_VOID(download_ffmpeg_tools(member.metadata, plan.app_data_dir, plan.hosts, progress));
            continue;
        }
        auto model_dir = plan.app_data_dir / "models" / member.id;
        if (auto url = normalized_download_url(member.metadata.url)) {
            TRY_VOID(install_direct_member(member, apply_download_host(*url, plan.hosts.download_host),
                                           cache.path(), model_dir, progress));
        } else if (!trim_unicode(member.metadata.huggingface.value_or("")).empty()) {
            if (!client)
                return platform::fail("Missing Hugging Face API client for '{}'",
                                      trim_unicode(*member.metadata.huggingface));
            TRY_VOID(install_hub_member(*client, member, model_dir, progress));
        } else {
            return platform::fail("Model '{}' is missing a download source", member.id);
        }
    }
    progress.emit(true);
    return {};
}

platform::runtime::Task<Result<Json>> download_model(AppDataDirFn app_data_dir, EventSink sink,
                                                     std::string category, std::string id) {
    auto catalogue = load_raw_models();
    if (!catalogue) co_return std::unexpected(catalogue.error());
    auto plan = plan_download(app_data_dir, *catalogue, category, id, DownloadHosts::from_environment());
    if (!plan) co_return std::unexpected(plan.error());
    auto job = [p = std::move(*plan), sink] { return run_download(p, sink); };
    auto outcome = co_await platform::runtime::spawn_blocking(job);
    if (!outcome) co_return platform::fail("Model download task failed: {}", outcome.error());
    if (!*outcome) co_return std::unexpected(outcome->error());
    co_return Json();
}

}  // namespace fendra::models
