// Screen, camera and microphone recording: the three listings, screen_capture_request_screen_recording_permission, close_custom_area_overlay_windows, pick/start/stop/discard_screen_recording, load_screen_recording_offsets_assets, macos_media_permission_request and the four macos_camera_preview_* commands.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_recording_commands(CommandTable&) {}

}  // namespace fendra::commands
