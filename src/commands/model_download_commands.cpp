// Model and tool downloads: download_model.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_model_download_commands(CommandTable&) {}

}  // namespace fendra::commands
