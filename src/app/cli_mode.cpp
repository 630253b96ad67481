#include "src/app/cli_mode.h"
#include "platform/base/text.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fendra_lib {

using platform::Result;
using platform::shell::App;
using platform::shell::CliFacility;
using platform::shell::CliMatches;

namespace {

std::string trim(std::string_view text) { return std::string(platform::trim(text)); }

void write_line(std::FILE* stream, std::string const& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

Result<CliMatches> parse(App const& app) {
    auto const* cli = app.facility<CliFacility>();
    if (!cli) return platform::fail("the command-line facility is not registered");
    return cli->matches(app);
}

Result<std::string> required_project(CliMatches const& sub) {
    auto project = string_arg(sub, "project");
    if (!project) return platform::fail("missing required CLI argument '--{}'", "project");
    return *project;
}

int run_export(App& app, std::shared_ptr<fendra::previewserve::PreviewServeState> const& state,
               CliServices const& services, CliMatches const& sub) {
    auto outcome = [&]() -> Result<std::string> {
        auto raw = TRY(required_project(sub));
        auto project = TRY(resolve_cli_project_path(app, raw));
        return services.export_project(app, state, project, string_arg(sub, "output"), string_arg(sub, "format"));
    }();
    if (!outcome) {
        write_line(stderr, outcome.error());
        return 1;
    }
    write_line(stdout, "Exported file: " + *outcome);
    return 0;
}

int run_transcribe(App& app, CliServices const& services, CliMatches const& sub) {
    auto outcome = [&]() -> Result<std::string> {
        auto raw = TRY(required_project(sub));
        auto project = TRY(resolve_cli_project_path(app, raw));
        TRY_VOID(services.retranscribe_project(app, project));
        return project;
    }();
    if (!outcome) {
        write_line(stderr, outcome.error());
        return 1;
    }
    write_line(stdout, "Retranscribed project: " + *outcome);
    return 0;
}

}  // namespace

std::optional<std::string> string_arg(CliMatches const& matches, std::string const& name) {
    auto it = matches.args.find(name);
    if (it == matches.args.end() || !it->second.is_string()) return std::nullopt;
    auto value = trim(it->second.get_ref<std::string const&>());
    if (value.empty()) return std::nullopt;
    return value;
}

Result<std::string> resolve_cli_project_path(App const& app, std::string const& raw) {
    std::string value = trim(raw);
    if (value.empty()) return platform::fail("project path cannot be empty");
    bool rooted = value.starts_with("/") || value.starts_with("\\\\") || (value.size() >= 2 && value[1] == ':');
    if (rooted || value.find('/') != std::string::npos || value.find('\\') != std::string::npos) return value;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(value, error))) return value;
    auto data_dir = app.app_data_dir();
    if (!data_dir) return platform::fail("failed to resolve app data dir for project lookup: {}", data_dir.error());
    // The path keeps its bytes as they are: on Linux any byte sequence is a valid name.
    return (*data_dir / "projects" / value).string();
}

std::optional<int> serve_command_line(App& app, std::shared_ptr<fendra::previewserve::PreviewServeState> const& state,
                                      CliServices const& services) {
    // Help and version first; a parse error is reported by the next step.
    if (auto matches = parse(app)) {
        auto help = matches->args.find("help");
        if (help != matches->args.end() && help->second.is_string()) {
            write_line(stdout, help->second.get<std::string>());
            return 0;
        }
        if (matches->args.contains("version")) {
            write_line(stdout, app.config().version);
            return 0;
        }
    }
    for (char const* subcommand : {"export", "transcribe"}) {
        auto matches = parse(app);
        if (!matches) {
            write_line(stderr, "failed to parse CLI arguments: " + matches.error());
            return 1;
        }
        if (matches->subcommand != subcommand || !matches->subcommand_matches) continue;
        if (std::string_view(subcommand) == "export") return run_export(app, state, services, *matches->subcommand_matches);
        return run_transcribe(app, services, *matches->subcommand_matches);
    }
    return std::nullopt;
}

}  // namespace fendra_lib
