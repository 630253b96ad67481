#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/shell/app.h"
#include "src/commands/command_args.h"
#include "src/commands/command_index.h"

namespace fendra::commands {

// A binding converts its arguments (in the index's reading order, stopping at the first
// failure), calls its handler and returns the handler's value or message.
// A sync binding runs on the main thread inside the dispatcher's call; an async one is a task
// of the shared runtime and must move blocking work to spawn_blocking().
using SyncBinding = Result<Json> (*)(CommandContext& context, CommandArgs& args);
using AsyncBinding = platform::runtime::Task<Result<Json>> (*)(CommandContext context, CommandArgs args);

struct Binding {
    SyncBinding sync = nullptr;
    AsyncBinding async = nullptr;
};

// The bindings of the index, filled once by the group files' register_*_commands functions. A
// command that no group binds reads its declared values and answers "Command {} is not built
// yet".
class CommandTable {
public:
    // Binding a name that is not in the index, or with the wrong kind, is a programming error.
    void bind_sync(std::string_view name, SyncBinding fn);
    void bind_async(std::string_view name, AsyncBinding fn);
    Binding const& binding(std::size_t index) const { return m_bindings[index]; }

private:
    std::array<Binding, 91> m_bindings{};
};

// The table of the process, built on first use from every group file.
CommandTable const& command_table();

// The group files; each binds the commands of the subsystem it is named after.
void register_shell_commands(CommandTable& table);
void register_system_commands(CommandTable& table);
void register_updater_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_model_download_commands(CommandTable& table);
void register_media_commands(CommandTable& table);
void register_recording_commands(CommandTable& table);
void register_preview_commands(CommandTable& table);
void register_overlay_commands(CommandTable& table);
void register_effects_commands(CommandTable& table);
void register_export_commands(CommandTable& table);
void register_transcription_commands(CommandTable& table);
void register_voice_commands(CommandTable& table);

// Reads every value the index declares for the command, in order, as its binding would (the
// injected ones too). For commands whose handler is not built yet, and for tests.
Result<std::vector<Json>> read_declared_args(CommandSpec const& spec, CommandContext& context, CommandArgs& args);

// "Command {} is not built yet"
std::string not_built_yet_message(std::string_view command);

// The command handler the shell calls for every invocation: true for a name of the index (the
// answer follows, inside this call for a sync command, from its task for an async one), false for
// any other name.
bool dispatch(platform::shell::App& app, platform::shell::Invocation& invocation);

}  // namespace fendra::commands
