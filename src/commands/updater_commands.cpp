// Update channels: updater_check_channel, updater_download_and_install_channel.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_updater_commands(CommandTable&) {}

}  // namespace fendra::commands
