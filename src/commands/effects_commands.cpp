// Effects: generate_recording_zoom_effects.
#include "src/commands/dispatcher.h"
#include "src/effects/auto_zoom.h"

namespace fendra::commands {

namespace {

// Proposes zoom effects for an imported recording from its interaction log; answers inside the
// call with the array of timeline zoom effects.
Result<Json> generate_recording_zoom_effects(CommandContext&, CommandArgs& args) {
    // Each value is read into a local before the record is built: g++ 12 does not destroy the
    // members already made when a TRY returns from inside an aggregate initializer.
    auto path = TRY(args.string("recordingInteractionsPath"));
    auto import_start_ms = TRY(args.optional_u64("importStartMs"));
    auto max_duration_ms = TRY(args.optional_u64("maxDurationMs"));
    effects::zoom::GenerateRecordingZoomEffectsArgs request{
        .recording_interactions_path = std::move(path),
        .import_start_ms = import_start_ms,
        .max_duration_ms = max_duration_ms,
    };
    TRY(args.app_session_id());
    auto segments = TRY(effects::zoom::generate_recording_zoom_effects(request));
    Json out = Json::array();
    for (auto const& segment : segments) out.push_back(effects::zoom::to_json(segment));
    return out;
}

}  // namespace

void register_effects_commands(CommandTable& table) {
    table.bind_sync("generate_recording_zoom_effects", generate_recording_zoom_effects);
}

}  // namespace fendra::commands
