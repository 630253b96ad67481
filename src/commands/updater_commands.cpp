// Update channels: updater_check_channel, updater_download_and_install_channel.
#include "platform/runtime/runtime.h"
#include "src/commands/dispatcher.h"
#include "src/update_channels/update_channels.h"

namespace fendra::commands {
namespace {

using platform::runtime::Task;
namespace uc = fendra::update_channels;

template <Result<Json> (*Body)(platform::shell::App&, uc::UpdateChannel)>
Task<Result<Json>> channel_command(CommandContext context, CommandArgs args) {
    auto name = args.enumeration("channel", "UpdateChannel", kUpdateChannelNames);
    if (!name) co_return std::unexpected(name.error());
    uc::UpdateChannel channel = *uc::parse_channel(*name);
    auto* app = &context.app();
    std::function<Result<Json>()> job = [app, channel] { return Body(*app, channel); };
    Result<Result<Json>> outcome = co_await platform::runtime::spawn_blocking(job);
    if (!outcome) co_return platform::fail("command {} ended abnormally: {}", context.command(), outcome.error());
    Result<Json> answer = std::move(*outcome);
    co_return answer;
}

}  // namespace

void register_updater_commands(CommandTable& table) {
    table.bind_async("updater_check_channel", channel_command<uc::check_channel>);
    table.bind_async("updater_download_and_install_channel", channel_command<uc::download_and_install_channel>);
}

}  // namespace fendra::commands
