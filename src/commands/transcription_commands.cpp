// Transcription and speech-analysis jobs: transcribe_audio_from_file, retranscribe_all, retranscribe_all_composition, retranscribe_segment, retranscribe_segment_composition, realign_segment, realign_segment_composition, voice_library_transcribe_audio, detect_silence_segments, detect_ffmpeg_silence_segments, create_chapters_with_gemma, detect_disfluency_labels.
#include "src/commands/dispatcher.h"
#include "src/disfluency/disfluency_labels.h"

namespace fendra::commands {

namespace {

// Answers inside the dispatcher's call; the tagger itself runs on a blocking worker meanwhile.
Result<Json> detect_disfluency_labels(CommandContext& context, CommandArgs& args) {
    auto segments = TRY(args.required<std::vector<disfluency::DisfluencySegmentInput>>("segments"));
    TRY(args.app_session_id());
    auto app_data_dir = context.app().app_data_dir();
    return disfluency::detect_disfluency_labels_on_worker([app_data_dir] { return app_data_dir; },
                                                          std::move(segments));
}

}  // namespace

// The commands of this group that are not bound here read their declared arguments and answer
// "Command {} is not built yet" until their subsystem binds them.
void register_transcription_commands(CommandTable& table) {
    table.bind_sync("detect_disfluency_labels", detect_disfluency_labels);
}

}  // namespace fendra::commands
