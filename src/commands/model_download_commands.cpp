// Model and tool downloads: download_model.
#include "src/commands/dispatcher.h"
#include "src/models/download.h"

namespace fendra::commands {
namespace {

platform::runtime::Task<Result<Json>> download_model(CommandContext context, CommandArgs args) {
    auto category = args.string("category");
    if (!category) co_return std::unexpected(category.error());
    auto id = args.string("id");
    if (!id) co_return std::unexpected(id.error());
    if (auto session = args.app_session_id(); !session) co_return std::unexpected(session.error());
    auto* app = &context.app();
    // Named locals, not temporaries, across co_await (see spawn_blocking).
    models::AppDataDirFn app_data_dir = [app] { return app->app_data_dir(); };
    models::EventSink sink = [app](std::string const& name, Json const& payload) { app->emit(name, payload); };
    Result<Json> answer = co_await models::download_model(std::move(app_data_dir), std::move(sink),
                                                          std::move(*category), std::move(*id));
    co_return answer;
}

}  // namespace

void register_model_download_commands(CommandTable& table) { table.bind_async("download_model", download_model); }

}  // namespace fendra::commands
