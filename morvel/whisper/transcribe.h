#pragma once

#include <expected>
#include <string>

#include "morvel/commands/whisper_transcribe.h"
#include "morvel/whisper/error.h"

namespace morvel::whisper::transcribe {

using commands::TranscribeOptions;

// Transcribes the WAV at `options.audio` with the model at `options.model` on the calling thread
// and writes the result to `options.output` (JSON or SRT by `options.format`). Answers the
// transcript's text, or why it failed.
// Thread: blocks the caller for the whole recognition; calls on several threads are independent.
std::expected<std::string, WhisperError> transcribe(TranscribeOptions const& options);

}  // namespace morvel::whisper::transcribe
