#include "platform/shell/cli.h"

#include <algorithm>

namespace platform::shell {

namespace {

Result<std::string> optional_string(Json const& object, char const* key, std::string const& where) {
    if (!object.contains(key) || object[key].is_null()) return std::string();
    if (!object[key].is_string()) return fail("cli definition {}: `{}` must be a string", where, key);
    return object[key].get<std::string>();
}

Result<bool> optional_bool(Json const& object, char const* key, std::string const& where) {
    if (!object.contains(key) || object[key].is_null()) return false;
    if (!object[key].is_boolean()) return fail("cli definition {}: `{}` must be a boolean", where, key);
    return object[key].get<bool>();
}

Result<CliDefinition> parse_definition(Json const& block, std::string const& where) {
    if (!block.is_object()) return fail("cli definition {}: expected an object", where);
    CliDefinition definition;
    definition.description = TRY(optional_string(block, "description", where));
    if (block.contains("args")) {
        if (!block["args"].is_array()) return fail("cli definition {}: `args` must be an array", where);
        for (auto const& item : block["args"]) {
            if (!item.is_object()) return fail("cli definition {}: every arg must be an object", where);
            CliArg arg;
            arg.name = TRY(optional_string(item, "name", where));
            if (arg.name.empty()) return fail("cli definition {}: an arg has no name", where);
            std::string short_name = TRY(optional_string(item, "short", where));
            if (short_name.size() > 1) return fail("cli definition {}: `short` of {} is not one letter", where, arg.name);
            if (short_name.size() == 1) arg.short_name = short_name[0];
            arg.description = TRY(optional_string(item, "description", where));
            arg.takes_value = TRY(optional_bool(item, "takesValue", where));
            arg.required = TRY(optional_bool(item, "required", where));
            if (arg.name == "help" || arg.name == "version")
                return fail("cli definition {}: `{}` is reserved", where, arg.name);
            definition.args.push_back(std::move(arg));
        }
    }
    if (block.contains("subcommands")) {
        if (!block["subcommands"].is_object())
            return fail("cli definition {}: `subcommands` must be an object", where);
        for (auto const& [name, sub] : block["subcommands"].items()) {
            definition.subcommands.emplace_back(name, TRY(parse_definition(sub, where + " " + name)));
        }
    }
    return definition;
}

struct HelpRow {
    std::string left;
    std::string right;
};

void append_rows(std::string& out, std::vector<HelpRow> const& rows) {
    std::size_t width = 0;
    for (auto const& row : rows) width = std::max(width, row.left.size());
    for (auto const& row : rows) {
        out += "  " + row.left;
        if (!row.right.empty()) out += std::string(width - row.left.size() + 2, ' ') + row.right;
        out += '\n';
    }
}

std::string arg_left(CliArg const& arg) {
    std::string left = arg.short_name ? fmt::format("-{}, ", *arg.short_name) : "    ";
    left += "--" + arg.name;
    if (arg.takes_value) left += fmt::format(" <{}>", arg.name);
    return left;
}

}  // namespace

Json CliMatches::to_json() const {
    Json out = Json::object();
    Json arg_object = Json::object();
    for (auto const& [name, value] : args) {
        bool present = !(value.is_null() || (value.is_boolean() && !value.get<bool>()));
        arg_object[name] = Json{{"value", value}, {"occurrences", present ? 1 : 0}};
    }
    out["args"] = std::move(arg_object);
    if (subcommand && subcommand_matches) {
        out["subcommand"] = Json{{"name", *subcommand}, {"matches", subcommand_matches->to_json()}};
    } else {
        out["subcommand"] = nullptr;
    }
    return out;
}

Result<CliDefinition> parse_cli_definition(Json const& block) { return parse_definition(block, "(top level)"); }

std::string cli_help_text(CliDefinition const& definition, std::string const& program,
                          std::string const& subcommand_path) {
    std::string out;
    if (!definition.description.empty()) out += definition.description + "\n\n";
    std::string usage = program;
    if (!subcommand_path.empty()) usage += " " + subcommand_path;
    usage += " [OPTIONS]";
    for (auto const& arg : definition.args)
        if (arg.required) usage += fmt::format(" --{} <{}>", arg.name, arg.name);
    if (!definition.subcommands.empty()) usage += " [COMMAND]";
    out += "Usage: " + usage + "\n";
    if (!definition.subcommands.empty()) {
        out += "\nCommands:\n";
        std::vector<HelpRow> rows;
        for (auto const& [name, sub] : definition.subcommands) rows.push_back({name, sub.description});
        append_rows(out, rows);
    }
    out += "\nOptions:\n";
    std::vector<HelpRow> rows;
    for (auto const& arg : definition.args) rows.push_back({arg_left(arg), arg.description});
    rows.push_back({"-h, --help", "Print help"});
    if (subcommand_path.empty()) rows.push_back({"-V, --version", "Print version"});
    append_rows(out, rows);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Result<CliMatches> parse_cli_args(CliDefinition const& definition, std::string const& program,
                                  std::string const& version, std::vector<std::string> const& args,
                                  std::vector<std::string> const& ignored_prefixes) {
    CliMatches top;
    CliMatches* current = &top;
    CliDefinition const* current_definition = &definition;
    std::string path;
    auto init = [](CliMatches& m, CliDefinition const& d) {
        for (auto const& arg : d.args) m.args[arg.name] = arg.takes_value ? Json(nullptr) : Json(false);
    };
    init(top, definition);

    auto find_long = [&](std::string_view name) -> CliArg const* {
        for (auto const& arg : current_definition->args)
            if (arg.name == name) return &arg;
        return nullptr;
    };
    auto find_short = [&](char c) -> CliArg const* {
        for (auto const& arg : current_definition->args)
            if (arg.short_name == c) return &arg;
        return nullptr;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& token = args[i];
        bool ignored = std::any_of(ignored_prefixes.begin(), ignored_prefixes.end(),
                                   [&](auto const& p) { return !p.empty() && token.starts_with(p); });
        if (ignored) continue;
        if (token == "--help" || token == "-h") {
            // The help text is reported at the top level, also for a subcommand's own help.
            top.args["help"] = cli_help_text(*current_definition, program, path);
            return top;
        }
        if (path.empty() && (token == "--version" || token == "-V")) {
            current->args["version"] = fmt::format("{} {}", program, version);
            return top;
        }
        if (token.starts_with("--") && token.size() > 2) {
            std::string_view body = std::string_view(token).substr(2);
            std::optional<std::string> inline_value;
            if (auto eq = body.find('='); eq != std::string_view::npos) {
                inline_value = std::string(body.substr(eq + 1));
                body = body.substr(0, eq);
            }
            CliArg const* arg = find_long(body);
            if (!arg) return fail("unexpected argument '--{}' found", body);
            if (!arg->takes_value) {
                if (inline_value) return fail("unexpected value '{}' for '--{}' found; no more were expected", *inline_value, arg->name);
                current->args[arg->name] = true;
                continue;
            }
            if (!current->args[arg->name].is_null())
                return fail("the argument '--{} <{}>' cannot be used multiple times", arg->name, arg->name);
            if (inline_value) {
                current->args[arg->name] = *inline_value;
            } else if (i + 1 < args.size()) {
                current->args[arg->name] = args[++i];
            } else {
                return fail("a value is required for '--{} <{}>' but none was supplied", arg->name, arg->name);
            }
            continue;
        }
        if (token.starts_with("-") && token.size() > 1 && token != "--") {
            // A cluster of short flags, such as -v.
            for (std::size_t k = 1; k < token.size(); ++k) {
                CliArg const* arg = find_short(token[k]);
                if (!arg) return fail("unexpected argument '-{}' found", token[k]);
                if (arg->takes_value) {
                    std::string rest = token.substr(k + 1);
                    if (!rest.empty()) {
                        current->args[arg->name] = rest;
                    } else if (i + 1 < args.size()) {
                        current->args[arg->name] = args[++i];
                    } else {
                        return fail("a value is required for '-{} <{}>' but none was supplied", token[k], arg->name);
                    }
                    break;
                }
                current->args[arg->name] = true;
            }
            continue;
        }
        // A positional word: only subcommand names are known.
        auto sub = std::find_if(current_definition->subcommands.begin(), current_definition->subcommands.end(),
                                [&](auto const& entry) { return entry.first == token; });
        if (sub == current_definition->subcommands.end()) return fail("unexpected argument '{}' found", token);
        current->subcommand = sub->first;
        current->subcommand_matches = std::make_shared<CliMatches>();
        current = current->subcommand_matches.get();
        current_definition = &sub->second;
        init(*current, *current_definition);
        path += path.empty() ? sub->first : " " + sub->first;
    }
    return top;
}

Result<void> CliFacility::start(App& app) {
    Json const* block = app.config().plugin_block("cli");
    if (!block) return {};
    m_definition = TRY(parse_cli_definition(*block));
    return {};
}

Result<CliMatches> CliFacility::matches(App const& app) const {
    std::vector<std::string> args;
    std::string program = app.config().product_name.empty() ? "app" : app.config().product_name;
    if (!app.args().empty()) args.assign(app.args().begin() + 1, app.args().end());
    // The desktop hands deep links to the program as arguments; they are not options.
    std::vector<std::string> ignored;
    if (Json const* deep_link = app.config().plugin_block("deep-link")) {
        if (deep_link->contains("desktop") && (*deep_link)["desktop"].contains("schemes")) {
            for (auto const& scheme : (*deep_link)["desktop"]["schemes"])
                if (scheme.is_string()) ignored.push_back(scheme.get<std::string>() + "://");
        }
    }
    std::string binary = program;
    std::transform(binary.begin(), binary.end(), binary.begin(), [](unsigned char c) { return std::tolower(c); });
    return parse_cli_args(m_definition, binary, app.config().version, args, ignored);
}

bool CliFacility::handle_command(App& app, std::string_view command, Invocation& invocation) {
    if (command != "cli_matches") return false;
    auto parsed = matches(app);
    if (parsed) {
        invocation.responder.resolve(parsed->to_json());
    } else {
        invocation.responder.reject(Json(parsed.error()));
    }
    return true;
}

}  // namespace platform::shell
