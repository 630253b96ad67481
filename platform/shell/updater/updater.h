#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"
#include "platform/shell/app_config.h"
#include "platform/shell/updater/minisign.h"
#include "platform/shell/updater/version.h"

// The shell's self-update facility: reads a JSON manifest over https, compares versions, and
// downloads, verifies (minisign) and installs a signed tar.gz package over the running program.
//
// Manifest: {"version": "1.2.3", "notes"?: text, "pub_date"?: RFC 3339,
//            "platforms": {"linux-x86_64": {"url": https URL of the package, "signature": text of
//            its ".minisig"}}}
// Configuration: the app's "updater" block ({"endpoints": [manifest URLs], "pubkey": base64 of
// the ".pub" file}); FENDRA_UPDATE_HOST and FENDRA_UPDATE_PUBKEY override it at run time, and
// FENDRA_UPDATE_INSTALL_PATH names the program to replace (the running executable otherwise).
//
// Thread: a builder, an updater and an update belong to one thread at a time; installs from any
// threads or processes are serialised (a second one fails at once).
namespace platform::shell::updater {

using Json = nlohmann::ordered_json;

// The manifest path of the stable channel, the block's default endpoint.
inline constexpr char const* kStableManifestPath = "/updates/latest.json";
// The platform key the manifest lists this build under.
inline constexpr char const* kPlatformKey = "linux-x86_64";
// The largest package accepted, declared or streamed.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{1} << 30;
// The largest manifest read.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// The update host (scheme, host, port; no trailing slash): FENDRA_UPDATE_HOST when set, else the
// host of the block's first endpoint. Errors with "no update host is configured".
Result<std::string> update_host(AppConfig const& config);

// The program an install replaces: FENDRA_UPDATE_INSTALL_PATH when set, else the executable this
// process started from (resolved once, at load time, before any replacement can rename it).
std::filesystem::path install_path();

// The offered update.
struct Update {
    std::string current_version;
    std::string version;
    std::optional<PublicationDate> date;
    std::optional<std::string> body;
    Json raw_json;  // the manifest as received
    std::string download_url;
    std::string signature;  // text of the package's ".minisig"

    // Streams the package (chunk sizes and the response's Content-Length, in order), calls
    // `on_finished` after the last chunk, then verifies and installs it. On failure nothing is
    // replaced, or the previous program is restored (the message says so).
    Result<void> download_and_install(std::function<void(uint64_t chunk_length, std::optional<uint64_t> content_length)> const& on_chunk,
                                      std::function<void()> const& on_finished) const;

    MinisignPublicKey public_key;
    std::filesystem::path install_path;
};

class Updater {
public:
    // Fetches the first endpoint's manifest; an update when it offers a newer version than the
    // running one.
    Result<std::optional<Update>> check() const;

private:
    friend class UpdaterBuilder;
    std::vector<std::string> m_endpoints;
    MinisignPublicKey m_key;
    std::string m_current_version;
    std::filesystem::path m_install_path;
};

class UpdaterBuilder {
public:
    // From the app's "updater" block, with the environment overrides applied.
    static UpdaterBuilder from_config(AppConfig const& config);

    // Replaces the endpoint list; every entry must be an https URL.
    Result<void> endpoints(std::vector<std::string> urls);
    // Parses the key. "no update signing key is configured" when it is empty.
    Result<Updater> build() const;

    std::vector<std::string> const& current_endpoints() const { return m_endpoints; }

private:
    std::vector<std::string> m_endpoints;
    std::string m_pubkey;
    std::string m_current_version;
};

// Reads a manifest strictly; the offered update when its version is above `current_version`.
Result<std::optional<Update>> read_manifest(std::string const& text, std::string const& current_version);

// Whether the url is "https://" followed by a host.
bool is_https_url(std::string_view url);

}  // namespace platform::shell::updater
