#include "src/app/cli_mode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/shell/cli.h"
#include "src/app/app_config.h"

namespace fendra_lib {
namespace {

using platform::shell::App;

platform::fs::TempDir make_temp() {
    auto dir = platform::fs::TempDir::create("cli-test");
    VERIFY(dir.has_value());
    return std::move(*dir);
}

// The real program with its per-user directories in a temporary home.
struct ProgramRun {
    int exit_code;
    std::string out;
    std::string err;
};

ProgramRun run_fendra(std::filesystem::path const& home, std::vector<std::string> args) {
    auto out = platform::process::run({.program = std::string(FENDRA_BUILD_DIR) + "/src/app/fendra",
                                       .args = std::move(args),
                                       .working_directory = home,
                                       .env = {{"HOME", home.string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()}}});
    VERIFY(out.has_value());
    return ProgramRun{out->exit_code.value_or(-1), out->stdout_bytes, out->stderr_bytes};
}

TEST(CommandLine, VersionHelpAndRefusedArguments) {
    auto home = make_temp();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    for (auto const& c : std::vector<Case>{
             {{"--version"}, 0, "0.6.14\n", ""},
             {{"-V"}, 0, "0.6.14\n", ""},
             {{"--bogus"}, 1, "", "failed to parse CLI arguments: unexpected argument '--bogus' found\n"},
             {{"export", "--nope"}, 1, "", "failed to parse CLI arguments: unexpected argument '--nope' found\n"},
             {{"export"}, 1, "", "missing required CLI argument '--project'\n"},
             {{"export", "--project", "   "}, 1, "", "missing required CLI argument '--project'\n"},
             // No-break and ideographic spaces are white space too.
             {{"export", "--project", "\xC2\xA0\xE3\x80\x80"}, 1, "", "missing required CLI argument '--project'\n"},
             {{"transcribe"}, 1, "", "missing required CLI argument '--project'\n"},
             {{"export", "--project", "./somewhere"}, 1, "", "Failed to read project.json: No such file or directory\n"},
             {{"transcribe", "--project", "/abs"}, 1, "", "Failed to read project.json: No such file or directory\n"},
         }) {
        auto r = run_fendra(home.path(), c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.args.front();
        EXPECT_EQ(r.out, c.out) << c.args.front();
        EXPECT_EQ(r.err, c.err) << c.args.front();
    }
    auto help = run_fendra(home.path(), {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("fenli\n\nUsage: fendra [OPTIONS] [COMMAND]\n")) << help.out;
    EXPECT_NE(help.out.find("  export      export a project\n"), std::string::npos);
    EXPECT_NE(help.out.find("  -v, --verbose  Verbosity level\n"), std::string::npos);
    auto export_help = run_fendra(home.path(), {"export", "-h"});
    EXPECT_EQ(export_help.exit_code, 0);
    EXPECT_NE(export_help.out.find("--format <format>    export format: mp4, m4a, or wav"), std::string::npos);
}

TEST(CommandLine, AFreshStartCreatesTheDatabaseAtVersionSix) {
    auto home = make_temp();
    ASSERT_EQ(run_fendra(home.path(), {"--version"}).exit_code, 0);
    auto db = home.path() / "config" / "app.fendra.desktop" / "fendra.db";
    auto queries = platform::fs::read_file(std::filesystem::path(FENDRA_SOURCE_DIR) / "src/db/testdata/schema_queries.sql");
    auto expected = platform::fs::read_file(std::filesystem::path(FENDRA_SOURCE_DIR) / "src/db/testdata/schema_v6.txt");
    ASSERT_TRUE(queries && expected);
    auto out = platform::process::run({.program = "sqlite3", .args = {db.string()}, .stdin_bytes = *queries});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    EXPECT_EQ(out->stdout_bytes, *expected);
    // The log file and the deep-link handler entry are in place too.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "app.fendra.desktop" / "logs" / "Fendra.log"));
    auto entry = platform::fs::read_file(home.path() / "data" / "applications" / "app.fendra.desktop-handler.desktop");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/fendra;"), std::string::npos);
}

// An App with the embedded configuration, the given arguments and application data directory.
std::unique_ptr<App> app_with(std::vector<std::string> args, std::optional<std::filesystem::path> data_dir) {
    platform::shell::Context context;
    context.config = embedded_app_config();
    context.args = std::move(args);
    context.paths.app_data_dir = data_dir;
    platform::shell::Builder builder;
    builder.facility(std::make_unique<platform::shell::CliFacility>());
    auto app = builder.build(std::move(context), platform::shell::make_headless_backend());
    VERIFY(app.has_value());
    return std::move(*app);
}

// Runs the test body in `dir` as working directory.
struct InDirectory {
    explicit InDirectory(std::filesystem::path const& dir) : previous(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(previous); }
    std::filesystem::path previous;
};

TEST(CommandLine, ProjectPathsResolveAsGivenOrUnderProjects) {
    auto dir = make_temp();
    InDirectory in(dir.path());
    std::filesystem::create_directory("existing");
    auto data = dir.path() / "appdata";
    auto app = app_with({"fendra"}, data);
    struct Case {
        std::string raw;
        std::string expected;
    };
    for (auto const& c : std::vector<Case>{
             {"/abs/path", "/abs/path"},
             {"  Demo  ", (data / "projects" / "Demo").string()},
             {"./Demo", "./Demo"},
             {"a/b", "a/b"},
             {"a\\b", "a\\b"},
             {"\\\\server\\share", "\\\\server\\share"},
             {"C:proj", "C:proj"},
             {"existing", "existing"},
             {"my proj", (data / "projects" / "my proj").string()},
         }) {
        auto r = resolve_cli_project_path(*app, c.raw);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.expected) << c.raw;
    }
    auto empty = resolve_cli_project_path(*app, " \t ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "project path cannot be empty");
}

TEST(CommandLine, ExportAndTranscribeCallTheirServicesWithTheResolvedProject) {
    auto dir = make_temp();
    auto data = dir.path() / "appdata";
    auto state = std::make_shared<fendra::previewserve::PreviewServeState>();
    std::vector<std::string> calls;
    CliServices services;
    services.export_project = [&](App&, std::shared_ptr<fendra::previewserve::PreviewServeState> s, std::string const& p,
                                  std::optional<std::string> const& o,
                                  std::optional<std::string> const& f) -> platform::Result<std::string> {
        EXPECT_EQ(s, state);
        calls.push_back(fmt::format("export {} {} {}", p, o.value_or("-"), f.value_or("-")));
        return std::string("/out/export.wav");
    };
    services.retranscribe_project = [&](App&, std::string const& p) -> platform::Result<void> {
        calls.push_back("transcribe " + p);
        return platform::fail("no speech model is installed");
    };

    auto exporting = app_with({"fendra", "export", "--project", " Demo ", "--format", " WAV ", "--output", ""}, data);
    testing::internal::CaptureStdout();
    EXPECT_EQ(serve_command_line(*exporting, state, services), std::optional<int>(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exported file: /out/export.wav\n");

    auto transcribing = app_with({"fendra", "transcribe", "--project", "/p"}, data);
    testing::internal::CaptureStderr();
    EXPECT_EQ(serve_command_line(*transcribing, state, services), std::optional<int>(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no speech model is installed\n");

    EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("export {} - WAV", (data / "projects" / "Demo").string()),
                                               "transcribe /p"}));

    // Without an application data directory a bare name cannot be looked up.
    platform::shell::Context context;
    context.config = embedded_app_config();
    context.config.identifier.clear();
    App nowhere(context, platform::shell::make_headless_backend());
    auto unresolved = resolve_cli_project_path(nowhere, "NoSuchProjectHere");
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(),
              "failed to resolve app data dir for project lookup: the application identifier is empty");

    // The short verbose flag alone lets the application start.
    auto verbose = app_with({"fendra", "-v"}, data);
    EXPECT_EQ(serve_command_line(*verbose, state, services), std::nullopt);
    auto plain = app_with({"fendra"}, data);
    EXPECT_EQ(serve_command_line(*plain, state, services), std::nullopt);
}

}  // namespace
}  // namespace fendra_lib
