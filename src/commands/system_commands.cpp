// System panes, permissions, clipboard and environment: copy_text_to_clipboard,
// app_get_environment, open_macos_privacy_pane, macos_media_permission_state,
// macos_accessibility_permission_state, macos_accessibility_permission_request,
// screen_capture_screen_recording_permission_state.
#include "src/commands/system_commands.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/commands/app_runtime_config.h"
#include "src/commands/dispatcher.h"
#include "platform/base/text.h"

extern char** environ;

namespace fendra::commands {

namespace {

// Only ASCII letters occur in the tables, so ASCII lower-casing matches them exactly.
std::string trim_lower(std::string_view text) {
    std::string out(platform::trim(text));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

std::optional<std::string_view> privacy_pane_url(std::string const& pane) {
    if (pane == "accessibility" || pane == "ax") {
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    }
    if (pane == "screen-recording" || pane == "screen_recording" || pane == "screenrecording" || pane == "screen") {
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    }
    if (pane == "microphone" || pane == "mic") {
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    }
    if (pane == "camera" || pane == "cam") return "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
    return std::nullopt;
}

// Runs the opener with the URL, its output going where ours goes (the handler it starts may
// live on), and waits for the opener itself to end.
Result<void> run_opener(std::string const& program, std::string_view url) {
    std::string argument(url);
    char* argv[] = {const_cast<char*>(program.c_str()), argument.data(), nullptr};
    pid_t pid = 0;
    if (int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); error != 0) {
        return platform::fail("Failed to launch System Settings: {}", std::strerror(error));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return platform::fail("Failed to launch System Settings: {}", std::strerror(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return platform::fail("System Settings failed to open (exit code: {}).", code);
}

Result<Json> open_macos_privacy_pane(CommandContext& context, CommandArgs& args) {
    TRY(args.app_session_id());
    auto pane = TRY(args.string("pane"));
    auto url = privacy_pane_url(trim_lower(pane));
    if (!url) return platform::fail("Unsupported privacy pane. Use: accessibility, screen-recording, microphone, camera.");
    auto host = system_host(context.app());
    TRY_VOID(run_opener(host->privacy_pane_opener, *url));
    return Json();
}

Result<Json> macos_media_permission_state(CommandContext& context, CommandArgs& args) {
    TRY(args.app_session_id());
    auto kind = trim_lower(TRY(args.string("kind")));
    CaptureMediaType type;
    if (kind == "microphone" || kind == "mic" || kind == "audio") {
        type = CaptureMediaType::Audio;
    } else if (kind == "camera" || kind == "cam" || kind == "video") {
        type = CaptureMediaType::Video;
    } else {
        return platform::fail("Unsupported kind. Use: microphone, camera.");
    }
    return Json(authorization_state_name(system_host(context.app())->media_authorization_status(type)));
}

Result<Json> macos_accessibility_permission_state(CommandContext& context, CommandArgs& args) {
    TRY(args.app_session_id());
    return Json(system_host(context.app())->accessibility_trusted());
}

// There is no prompt to show here; the answer is the trust state at the moment of the call.
Result<Json> macos_accessibility_permission_request(CommandContext& context, CommandArgs& args) {
    TRY(args.app_session_id());
    return Json(system_host(context.app())->accessibility_trusted());
}

Result<Json> screen_capture_screen_recording_permission_state(CommandContext& context, CommandArgs& args) {
    TRY(args.app_session_id());
    return Json(system_host(context.app())->screen_capture_access());
}

Result<Json> copy_text_to_clipboard(CommandContext& context, CommandArgs& args) {
    auto text = TRY(args.string("text"));
    if (auto written = context.app().write_clipboard_text(text); !written) {
        return platform::fail("clipboard initialization failed: {}", written.error());
    }
    return Json();
}

// The configured environment without surrounding white space; "release" when none is left.
Result<Json> app_get_environment(CommandContext& context, CommandArgs&) {
    auto config = TRY(context.state<fendra_lib::AppRuntimeConfig>());
    if (!config->app_environment) return Json("release");
    std::string environment(platform::trim(*config->app_environment));
    return Json(environment.empty() ? std::string("release") : environment);
}

}  // namespace

std::string authorization_state_name(std::int64_t status) {
    switch (status) {
        case 0: return "not_determined";
        case 1: return "restricted";
        case 2: return "denied";
        case 3: return "authorized";
        default: return "unknown";
    }
}

std::shared_ptr<SystemHost const> system_host(platform::shell::App const& app) {
    if (auto registered = app.state<SystemHost>()) return *registered;
    static auto const defaults = std::make_shared<SystemHost const>();
    return defaults;
}

void register_system_commands(CommandTable& table) {
    table.bind_sync("copy_text_to_clipboard", copy_text_to_clipboard);
    table.bind_sync("app_get_environment", app_get_environment);
    table.bind_sync("open_macos_privacy_pane", open_macos_privacy_pane);
    table.bind_sync("macos_media_permission_state", macos_media_permission_state);
    table.bind_sync("macos_accessibility_permission_state", macos_accessibility_permission_state);
    table.bind_sync("macos_accessibility_permission_request", macos_accessibility_permission_request);
    table.bind_sync("screen_capture_screen_recording_permission_state",
                    screen_capture_screen_recording_permission_state);
}

}  // namespace fendra::commands
