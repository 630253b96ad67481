#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/shell/backend.h"
#include "platform/shell/gtk/asset_pack.h"

namespace platform::shell {

// The schemes the web views load from: the front-end bundle and files by path within the asset
// scope ("asset://localhost/" followed by the percent-encoded absolute path).
inline constexpr char const* kFrontEndScheme = "app";
inline constexpr char const* kAssetScheme = "asset";

struct GtkBackendOptions {
    // The front-end bundle; the one embedded in the executable when empty.
    std::shared_ptr<AssetPack const> assets;
    // The single-instance socket; derived from the identifier when unset.
    std::optional<std::filesystem::path> instance_socket;
    // A second launch signals the first one and ends at once (off for tests that run two apps).
    bool single_instance = true;
};

// The GTK3 + WebKitGTK backend: one GtkWindow with a menu bar and a WebKitWebView per window,
// pages served from the front-end bundle, a script-message bridge from the pages to App::invoke,
// events and scripts to the pages, and the system clipboard. Fails with the reason when no
// display can be opened.
Result<std::unique_ptr<Backend>> make_gtk_backend(GtkBackendOptions options = {});

// The page of a window for a configured URL: pages of the bundle ("index.html", "/") are served
// through the front-end scheme, absolute http(s) URLs are loaded as they are.
std::string front_end_url(std::string const& page);

// The page shown when the executable carries no front-end bundle.
std::string const& no_bundle_page();

}  // namespace platform::shell
