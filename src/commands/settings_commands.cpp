// Settings and model state: app_get_settings, app_save_settings, app_get_onboarding_state, app_complete_permissions_onboarding, list_models_state, models_onboarding_state, save_models_selection, delete_model.
#include "src/commands/dispatcher.h"
#include "src/models/settings_commands.h"

namespace fendra::commands {
namespace {

namespace models = fendra::models;

models::AppDataDirFn app_data_dir_of(CommandContext& context) {
    return [app = &context.app()] { return app->app_data_dir(); };
}

Result<Json> app_get_settings(CommandContext& context, CommandArgs&) {
    return models::app_get_settings(app_data_dir_of(context));
}

Result<Json> app_save_settings(CommandContext& context, CommandArgs& args) {
    auto settings = TRY(args.required_with<models::SaveAppSettingsPayload>("settings",
                                                                           models::read_save_app_settings_payload));
    return models::app_save_settings(app_data_dir_of(context), settings);
}

Result<Json> app_get_onboarding_state(CommandContext& context, CommandArgs&) {
    return models::app_get_onboarding_state(app_data_dir_of(context));
}

Result<Json> app_complete_permissions_onboarding(CommandContext& context, CommandArgs&) {
    return models::app_complete_permissions_onboarding(app_data_dir_of(context));
}

Result<Json> list_models_state(CommandContext& context, CommandArgs& args) {
    TRY(args.app_session_id());
    return models::list_models_state(app_data_dir_of(context));
}

Result<Json> models_onboarding_state(CommandContext& context, CommandArgs& args) {
    TRY(args.app_session_id());
    return models::models_onboarding_state(app_data_dir_of(context));
}

Result<Json> save_models_selection(CommandContext& context, CommandArgs& args) {
    auto selections = TRY(args.required_with<models::SaveSelectionsPayload>("selections",
                                                                            models::read_save_selections_payload));
    TRY(args.app_session_id());
    return models::save_models_selection(app_data_dir_of(context), selections, context.app().config().version);
}

Result<Json> delete_model(CommandContext& context, CommandArgs& args) {
    auto id = TRY(args.string("id"));
    TRY(args.app_session_id());
    return models::delete_model(app_data_dir_of(context), id);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.bind_sync("app_get_settings", app_get_settings);
    table.bind_sync("app_save_settings", app_save_settings);
    table.bind_sync("app_get_onboarding_state", app_get_onboarding_state);
    table.bind_sync("app_complete_permissions_onboarding", app_complete_permissions_onboarding);
    table.bind_sync("list_models_state", list_models_state);
    table.bind_sync("models_onboarding_state", models_onboarding_state);
    table.bind_sync("save_models_selection", save_models_selection);
    table.bind_sync("delete_model", delete_model);
}

}  // namespace fendra::commands
