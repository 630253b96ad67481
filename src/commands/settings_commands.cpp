// Settings and model state: app_get_settings, app_save_settings, app_get_onboarding_state, app_complete_permissions_onboarding, list_models_state, models_onboarding_state, save_models_selection, delete_model.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_settings_commands(CommandTable&) {}

}  // namespace fendra::commands
