#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/app.h"

namespace platform::shell {

// One option of a command line.
struct CliArg {
    std::string name;               // given as --name
    std::optional<char> short_name;  // given as -x
    std::string description;
    bool takes_value = false;
    // Documented as required in the help; the reader of the matches checks it, so that it can
    // answer with its own message.
    bool required = false;
};

// The definitions of a command line: its options and subcommands (read from the "cli" block).
struct CliDefinition {
    std::string description;
    std::vector<CliArg> args;
    std::vector<std::pair<std::string, CliDefinition>> subcommands;
};

// What the parser found. Every defined option has an entry: flags hold true or false, options
// with a value hold the string or null. The top level's `help` holds the whole help text (of the
// subcommand when asked for after it) and `version` the version text, when they were asked for.
struct CliMatches {
    std::map<std::string, Json> args;
    std::optional<std::string> subcommand;
    std::shared_ptr<CliMatches> subcommand_matches;

    Json to_json() const;
};

// Reads the "cli" block: {"description", "args": [{"name", "short", "description", "takesValue",
// "required"}], "subcommands": {"<name>": {...}}}.
Result<CliDefinition> parse_cli_definition(Json const& block);

// The help text of the top level, or of one subcommand.
std::string cli_help_text(CliDefinition const& definition, std::string const& program,
                          std::string const& subcommand_path);

// Parses the arguments (program name excluded). Errors are the parser's messages, such as
// "unexpected argument '--x' found". Arguments that start with one of `ignored_prefixes`
// (deep-link URLs the desktop passes) are skipped.
Result<CliMatches> parse_cli_args(CliDefinition const& definition, std::string const& program,
                                  std::string const& version, std::vector<std::string> const& args,
                                  std::vector<std::string> const& ignored_prefixes = {});

// The command-line facility: parses the process arguments against the "cli" block.
class CliFacility final : public Facility {
public:
    std::string_view name() const override { return "cli"; }
    Result<void> start(App& app) override;
    bool handle_command(App& app, std::string_view command, Invocation& invocation) override;

    // Parses the process arguments afresh (each call gives the same outcome).
    Result<CliMatches> matches(App const& app) const;

private:
    CliDefinition m_definition;
};

}  // namespace platform::shell
