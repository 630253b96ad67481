#include "src/app/app_config.h"

#include "platform/shell/updater/build_config.h"
#include "platform/shell/updater/updater.h"
#include "src/db/migrations.h"

namespace fendra_lib {

using platform::shell::Json;

namespace {

// The command-line definitions: `export` and `transcribe` with their options, `verbose`.
Json cli_block() {
    return Json::parse(R"({
        "description": "fenli",
        "args": [{"name": "verbose", "short": "v", "description": "Verbosity level"}],
        "subcommands": {
            "export": {
                "description": "export a project",
                "args": [
                    {"name": "project", "description": "project path", "takesValue": true, "required": true},
                    {"name": "output", "description": "output path", "takesValue": true},
                    {"name": "format", "description": "export format: mp4, m4a, or wav", "takesValue": true}
                ]
            },
            "transcribe": {
                "description": "retranscribe all audio streams in a project",
                "args": [
                    {"name": "project", "description": "project path", "takesValue": true, "required": true}
                ]
            }
        }
    })");
}

}  // namespace

platform::shell::AppConfig embedded_app_config() {
    platform::shell::AppConfig config;
    config.product_name = "Fendra";
    config.version = "0.6.14";
    config.description = "Fendra app";
    config.identifier = "app.fendra.desktop";
    config.windows = {platform::shell::WindowConfig{"main", "index.html", "Fendra", 800, 600, true}};
    config.asset_scope = {"$APPDATA/**/*", "$APPDATA/projects/**/*"};
    // The update host and its signing key are build configuration (FENDRA_UPDATE_HOST,
    // FENDRA_UPDATE_PUBKEY); an empty host lists no endpoint.
    std::string update_host = platform::shell::updater::kBuildUpdateHost;
    while (!update_host.empty() && update_host.back() == '/') update_host.pop_back();
    Json endpoints = Json::array();
    if (!update_host.empty()) endpoints.push_back(update_host + platform::shell::updater::kStableManifestPath);
    config.plugins["updater"] =
        Json{{"endpoints", std::move(endpoints)}, {"pubkey", platform::shell::updater::kBuildUpdatePubkey}};
    config.plugins["fendra"] = Json{{"appEnvironment", "release"}};
    config.plugins["sql"] = Json{{"preload", Json::array({fendra::db::kAppDatabase})}};
    config.plugins["cli"] = cli_block();
    config.plugins["deep-link"] = Json{{"desktop", Json{{"schemes", Json::array({"fendra"})}}}};
    return config;
}

}  // namespace fendra_lib
