// Media tools and composition audio: probe_single_file, extract_audio_from_file, ensure_waveforms_for_file, ensure_waveform_for_audio_path, build_composition_preview, patch_composition_preview_audio_window, cancel_composition_preview, denoise_segment_preview, cancel_segment_job.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_media_commands(CommandTable&) {}

}  // namespace fendra::commands
