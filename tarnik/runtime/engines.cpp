#include "tarnik/runtime/engines.h"

#include <mutex>

#include "tarnik/bridge/runners.h"

// Each engine's job header, on a line of its own:

// voice activity, disfluency tagger:
#include "tarnik/jobs/disfluency_bert.h"
#include "tarnik/jobs/function_runner.h"
#include "tarnik/jobs/silero_vad.h"

// wav2vec2 alignment:
#include "tarnik/jobs/w2v2_align.h"

// Gemma 3:
#include "tarnik/jobs/gemma3_job.h"

// Whisper:
#include "tarnik/jobs/whisper.h"

// Parakeet:
#include "tarnik/jobs/parakeet_job.h"

// F5-TTS:
#include "tarnik/jobs/f5tts_job.h"

// Chatterbox:
#include "tarnik/jobs/chatterbox_job.h"

namespace tarnik::runtime {

namespace {

void install_all() {
    // One install per engine, on a line of its own:

    // voice activity, disfluency tagger:
    bridge::RunnerSlot<bridge::SileroVadJob>::install_engine(
        jobs::runner_of<bridge::SileroVadJob>(jobs::run_silero_vad));
    bridge::RunnerSlot<bridge::DisfluencyBertJob>::install_engine(
        jobs::runner_of<bridge::DisfluencyBertJob>(jobs::run_disfluency_bert));

    // wav2vec2 alignment:
    bridge::RunnerSlot<bridge::W2V2AlignJob>::install_engine(jobs::make_w2v2_align_runner());

    // Gemma 3:
    bridge::RunnerSlot<bridge::Gemma3Job>::install_engine(jobs::runner_of<bridge::Gemma3Job>(jobs::run_gemma3));

    // Whisper:
    bridge::RunnerSlot<bridge::WhisperJob>::install_engine(jobs::make_whisper_runner());

    // Parakeet:
    bridge::RunnerSlot<bridge::ParakeetJob>::install_engine(jobs::make_parakeet_runner());

// F5-TTS:
    bridge::RunnerSlot<bridge::F5TtsJob>::install_engine(jobs::runner_of<bridge::F5TtsJob>(jobs::run_f5tts));

    // Chatterbox:
    bridge::RunnerSlot<bridge::ChatterboxJob>::install_engine(jobs::make_chatterbox_runner());
}

}  // namespace

void install_engines() {
    static std::once_flag once;
    std::call_once(once, install_all);
}

}  // namespace tarnik::runtime
