// Commands owned by the command surface itself: greet.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

namespace {

// A greeting that contains the given name; never fails once `name` is read.
Result<Json> greet(CommandContext&, CommandArgs& args) {
    auto name = TRY(args.string("name"));
    return Json(fmt::format("Hello, {}! Greetings from Fendra.", name));
}

}  // namespace

void register_shell_commands(CommandTable& table) { table.bind_sync("greet", greet); }

}  // namespace fendra::commands
