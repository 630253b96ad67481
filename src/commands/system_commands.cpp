// System panes, permissions, clipboard and environment: copy_text_to_clipboard,
// app_get_environment, open_macos_privacy_pane, macos_media_permission_state,
// macos_accessibility_permission_state, macos_accessibility_permission_request,
// screen_capture_screen_recording_permission_state.
#include "src/commands/app_runtime_config.h"
#include "src/commands/dispatcher.h"

namespace fendra::commands {

namespace {

// The configured environment, "release" when the configuration names none.
Result<Json> app_get_environment(CommandContext& context, CommandArgs&) {
    auto config = TRY(context.state<fendra_lib::AppRuntimeConfig>());
    return Json(config->app_environment.value_or("release"));
}

}  // namespace

void register_system_commands(CommandTable& table) { table.bind_sync("app_get_environment", app_get_environment); }

}  // namespace fendra::commands
