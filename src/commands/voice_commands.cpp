// Voice replacement and voice library: the six afix_* commands, voice_library_build_selection_preview, voice_library_prepare_audio.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_voice_commands(CommandTable&) {}

}  // namespace fendra::commands
