// Transcription and speech-analysis jobs: transcribe_audio_from_file, retranscribe_all, retranscribe_all_composition, retranscribe_segment, retranscribe_segment_composition, realign_segment, realign_segment_composition, voice_library_transcribe_audio, detect_silence_segments, detect_ffmpeg_silence_segments, create_chapters_with_gemma, detect_disfluency_labels.
#include "src/commands/dispatcher.h"

namespace fendra::commands {

// Not built yet: every command of this group reads its declared arguments and answers
// "Command {} is not built yet" until its subsystem binds it here.
void register_transcription_commands(CommandTable&) {}

}  // namespace fendra::commands
