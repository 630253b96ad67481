// End-to-end runs on the real engines. Each is skipped, naming its engine, while the runtime or
// the in-process engine cannot run that job yet.
#include <gtest/gtest.h>

#include "morvel/whisper/transcribe.h"

namespace fendra::transcription {
namespace {

bool morvel_engine_is_placeholder() {
    morvel::whisper::transcribe::TranscribeOptions options;
    auto r = morvel::whisper::transcribe::transcribe(options);
    return !r && r.error().kind == morvel::whisper::WhisperError::Kind::Morvel &&
           r.error().message == "the morvel engine is not built yet";
}

TEST(SpeechEnginesSlow, MorvelWhisperThroughInvokeAndCommandLine) {
    if (morvel_engine_is_placeholder()) GTEST_SKIP() << "morvel Whisper engine: not built yet";
    FAIL() << "the morvel engine exists: write its end-to-end run here";
}

TEST(SpeechEnginesSlow, RuntimeEngines) {
    GTEST_SKIP() << "MLX Whisper, Parakeet, wav2vec2, Silero VAD and Gemma 3 jobs: the runtime has no engine for them yet";
}

}  // namespace
}  // namespace fendra::transcription
