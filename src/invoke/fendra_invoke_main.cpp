// fendra-invoke: a developer harness beside the app. Starts the headless shell (the same start-up
// as `fendra`, without a command line) on an application-data folder, invokes one command or a
// script of commands, and prints every answer and every event emitted meanwhile as JSON lines.
//
//   fendra-invoke [--app-data DIR] [--timeout SECONDS] NAME ['JSON-ARGS']
//   fendra-invoke [--app-data DIR] [--timeout SECONDS] < script.jsonl   (lines {"cmd": NAME, "args": {...}})
//
// Exit status 0 when every command answered (an error answer counts as an answer), 1 otherwise.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/headless_driver.h"
#include "platform/shell/payload_nesting.h"
#include "src/app/startup.h"

namespace {

using platform::shell::Json;

std::mutex g_output_mutex;

// Waits at least this long are waits without limit (the steady clock's nanoseconds reach ~292 years).
constexpr std::chrono::seconds kLongestTimeout{std::chrono::hours(24 * 365 * 100)};

void print_line(Json const& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(g_output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage_error(std::string const& message) {
    std::fprintf(stderr, "fendra-invoke: %s\n", message.c_str());
    std::fprintf(stderr,
                 "usage: fendra-invoke [--app-data DIR] [--timeout SECONDS] NAME ['JSON-ARGS']\n"
                 "       fendra-invoke [--app-data DIR] [--timeout SECONDS] < script.jsonl\n");
    std::exit(1);
}

struct Call {
    std::string command;
    Json args;
};

// Invokes one command as the "main" window's page and prints its answer; false without one.
bool run_call(platform::shell::App& app, Call const& call, std::chrono::seconds timeout) {
    auto promise = std::make_shared<std::promise<platform::shell::Answer>>();
    auto future = promise->get_future();
    platform::shell::Invocation invocation;
    invocation.command = call.command;
    invocation.payload = platform::shell::Payload::from_json(call.args);
    invocation.window_label = invocation.webview_label = "main";
    invocation.responder = platform::shell::Responder([promise](platform::shell::Answer a) { promise->set_value(std::move(a)); });
    app.invoke(std::move(invocation));
    bool ready = timeout >= kLongestTimeout ? (future.wait(), true)
                                            : future.wait_for(timeout) == std::future_status::ready;
    if (!ready) {
        std::fprintf(stderr, "fendra-invoke: no answer to %s within %lld s\n", call.command.c_str(),
                     static_cast<long long>(timeout.count()));
        return false;
    }
    auto answer = future.get();
    print_line(answer.ok ? Json{{"ok", answer.value}} : Json{{"error", answer.value}});
    return true;
}

std::optional<Call> parse_script_line(std::string const& line, std::string& error) {
    // The line adds one level above the arguments.
    if (platform::shell::text_nesting_depth(line) > platform::shell::kMaxPayloadNesting + 1) {
        error = fmt::format("nested deeper than {} levels", platform::shell::kMaxPayloadNesting);
        return std::nullopt;
    }
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    if (!value.contains("cmd") || !value["cmd"].is_string()) {
        error = "missing string `cmd`";
        return std::nullopt;
    }
    Json args = value.contains("args") ? value["args"] : Json::object();
    return Call{value["cmd"].get<std::string>(), std::move(args)};
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> app_data;
    std::chrono::seconds timeout{600};
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--app-data" && i + 1 < argc) {
            app_data = std::filesystem::absolute(argv[++i]);
        } else if (arg == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            long long seconds = std::strtoll(argv[++i], &end, 10);
            if (!end || *end || seconds <= 0) usage_error("--timeout takes a positive number of seconds");
            // A wait longer than the clock can count (or than strtoll can read) is a wait without limit.
            timeout = errno == ERANGE || seconds > kLongestTimeout.count() ? kLongestTimeout
                                                                           : std::chrono::seconds(seconds);
        } else if (arg == "--help" || arg == "-h") {
            usage_error("help");
        } else if (arg.starts_with("--")) {
            usage_error("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    std::vector<Call> calls;
    bool from_stdin = positional.empty();
    if (!from_stdin) {
        if (positional.size() > 2) usage_error("expected NAME and at most one JSON-ARGS");
        Json args = Json::object();
        if (positional.size() == 2) {
            if (platform::shell::text_nesting_depth(positional[1]) > platform::shell::kMaxPayloadNesting)
                usage_error(platform::shell::payload_too_deep_message(positional[0]));
            args = Json::parse(positional[1], nullptr, false);
            if (args.is_discarded()) usage_error("JSON-ARGS is not valid JSON");
        }
        calls.push_back(Call{positional[0], std::move(args)});
    }

    fendra_lib::StartupOptions options;
    options.args = {"fendra"};
    options.log_to_stdout = false;
    if (app_data) {
        options.paths.app_data_dir = *app_data;
        options.paths.app_config_dir = *app_data;
        options.paths.app_log_dir = *app_data / "logs";
        options.paths.applications_dir = *app_data / "applications";
    }
    auto app = fendra_lib::build_app(std::move(options));
    if (!app) {
        std::fprintf(stderr, "fendra-invoke: %s\n", app.error().c_str());
        return 1;
    }
    (*app)->observe_events([](platform::shell::EmittedEvent const& e) {
        Json line{{"event", e.name}, {"payload", e.payload}};
        if (e.target) line["target"] = *e.target;
        print_line(line);
    });
    platform::shell::HeadlessDriver driver(**app);
    driver.start();

    bool all_answered = true;
    if (from_stdin) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            std::string error;
            auto call = parse_script_line(line, error);
            if (!call) {
                std::fprintf(stderr, "fendra-invoke: script line refused (%s): %s\n", error.c_str(), line.c_str());
                all_answered = false;
                continue;
            }
            all_answered = run_call(**app, *call, timeout) && all_answered;
        }
    } else {
        all_answered = run_call(**app, calls.front(), timeout);
    }
    std::fflush(stdout);
    // Tasks of the runtime may still be running; they end with the process.
    std::_Exit(all_answered ? 0 : 1);
}
