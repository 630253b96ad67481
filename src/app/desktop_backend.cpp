#include "src/app/desktop_backend.h"

#include <algorithm>
#include <cstdio>

#include "platform/shell/backend_gtk.h"
#include "platform/shell/cli.h"

namespace fendra_lib {

bool is_command_line_run(platform::shell::AppConfig const& config, std::vector<std::string> const& args) {
    auto const* block = config.plugin_block("cli");
    if (!block) return false;
    auto definition = platform::shell::parse_cli_definition(*block);
    if (!definition) return true;
    // Deep links reach the program as arguments; they are no command-line work.
    std::vector<std::string> ignored;
    if (auto const* deep_link = config.plugin_block("deep-link");
        deep_link && deep_link->contains("desktop") && (*deep_link)["desktop"].contains("schemes")) {
        for (auto const& scheme : (*deep_link)["desktop"]["schemes"])
            if (scheme.is_string()) ignored.push_back(scheme.get<std::string>() + "://");
    }
    std::vector<std::string> rest;
    if (!args.empty()) rest.assign(args.begin() + 1, args.end());
    std::string program = config.product_name;
    std::transform(program.begin(), program.end(), program.begin(), [](unsigned char c) { return std::tolower(c); });
    auto matches = platform::shell::parse_cli_args(*definition, program, config.version, rest, ignored);
    if (!matches) return true;
    auto help = matches->args.find("help");
    if (help != matches->args.end() && help->second.is_string()) return true;
    return matches->args.contains("version") || matches->subcommand.has_value();
}

std::unique_ptr<platform::shell::Backend> make_desktop_backend(platform::shell::AppConfig const& config,
                                                               std::vector<std::string> const& args) {
    if (is_command_line_run(config, args)) return platform::shell::make_headless_backend();
    auto gtk = platform::shell::make_gtk_backend();
    if (gtk) return std::move(*gtk);
    std::fprintf(stderr, "[app] running without windows: %s\n", gtk.error().c_str());
    return platform::shell::make_headless_backend();
}

}  // namespace fendra_lib
