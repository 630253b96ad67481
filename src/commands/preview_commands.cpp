// Preview server: the 18 previewserve_* commands of the index (not previewserve_debug_export_session_media, which is export's).
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_preview_commands(CommandTable&) {}

}  // namespace fendra::commands
