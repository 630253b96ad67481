#include "platform/shell/cli.h"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

CliDefinition definition() {
    auto parsed = parse_cli_definition(Json::parse(R"({
        "description": "tool",
        "args": [{"name": "verbose", "short": "v", "description": "Verbosity level"}],
        "subcommands": {
            "export": {"description": "export a project", "args": [
                {"name": "project", "description": "project path", "takesValue": true, "required": true},
                {"name": "format", "description": "export format", "takesValue": true}]},
            "transcribe": {"description": "transcribe it", "args": [
                {"name": "project", "description": "project path", "takesValue": true, "required": true}]}
        }})"));
    VERIFY(parsed.has_value());
    return *parsed;
}

struct Case {
    char const* name;
    std::vector<std::string> args;
    std::string expected;  // the matches as JSON, or "error: <message>"
};

class CliParse : public ::testing::TestWithParam<Case> {};

TEST_P(CliParse, Table) {
    auto const& c = GetParam();
    auto m = parse_cli_args(definition(), "tool", "1.0", c.args, {"tool://"});
    std::string got = m ? m->to_json().dump() : "error: " + m.error();
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, CliParse,
    ::testing::Values(
        Case{"nothing", {}, R"({"args":{"verbose":{"value":false,"occurrences":0}},"subcommand":null})"},
        Case{"short_flag", {"-v"}, R"({"args":{"verbose":{"value":true,"occurrences":1}},"subcommand":null})"},
        Case{"export_with_options",
             {"export", "--project", " my proj ", "--format=WAV"},
             R"({"args":{"verbose":{"value":false,"occurrences":0}},"subcommand":{"name":"export","matches":{"args":{"format":{"value":"WAV","occurrences":1},"project":{"value":" my proj ","occurrences":1}},"subcommand":null}}})"},
        Case{"missing_project_is_left_to_the_reader",
             {"export"},
             R"({"args":{"verbose":{"value":false,"occurrences":0}},"subcommand":{"name":"export","matches":{"args":{"format":{"value":null,"occurrences":0},"project":{"value":null,"occurrences":0}},"subcommand":null}}})"},
        Case{"deep_link_argument_skipped", {"tool://x"}, R"({"args":{"verbose":{"value":false,"occurrences":0}},"subcommand":null})"},
        Case{"unknown_long", {"--bogus"}, "error: unexpected argument '--bogus' found"},
        Case{"unknown_short", {"-x"}, "error: unexpected argument '-x' found"},
        Case{"unknown_word", {"import"}, "error: unexpected argument 'import' found"},
        Case{"value_missing", {"export", "--project"}, "error: a value is required for '--project <project>' but none was supplied"},
        Case{"repeated_value", {"export", "--project", "a", "--project", "b"}, "error: the argument '--project <project>' cannot be used multiple times"},
        Case{"top_level_option_after_subcommand", {"export", "-v"}, "error: unexpected argument '-v' found"},
        Case{"flag_with_value", {"--verbose=1"}, "error: unexpected value '1' for '--verbose' found; no more were expected"}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(CliDefinitions, HelpAndVersionCarryTheirTexts) {
    auto help = parse_cli_args(definition(), "tool", "1.0", {"--help"});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->args.at("help").get<std::string>(),
              "tool\n\nUsage: tool [OPTIONS] [COMMAND]\n\nCommands:\n  export      export a project\n"
              "  transcribe  transcribe it\n\nOptions:\n  -v, --verbose  Verbosity level\n"
              "  -h, --help     Print help\n  -V, --version  Print version");
    auto sub_help = parse_cli_args(definition(), "tool", "1.0", {"export", "-h"});
    ASSERT_TRUE(sub_help);
    EXPECT_NE(sub_help->args.at("help").get<std::string>().find(
                  "Usage: tool export [OPTIONS] --project <project>"),
              std::string::npos);
    auto version = parse_cli_args(definition(), "tool", "1.0", {"-V"});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->args.at("version"), Json("tool 1.0"));
    // Help wins over an error that follows it, as the first thing read.
    EXPECT_TRUE(parse_cli_args(definition(), "tool", "1.0", {"-h", "--bogus"}));
}

TEST(CliDefinitions, DefinitionErrorsNameTheirPlace) {
    auto bad = parse_cli_definition(Json::parse(R"({"args":[{"name":"x","short":"xy"}]})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "cli definition (top level): `short` of x is not one letter");
}

}  // namespace
}  // namespace platform::shell
