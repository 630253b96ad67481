// Export: export_media, cancel_export_job, previewserve_debug_export_session_media.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_export_commands(CommandTable&) {}

}  // namespace fendra::commands
