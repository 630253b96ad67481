#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tarnik/bridge/job_records.h"
#include "tarnik/bridge/runners.h"
#include "tarnik/parakeet/package.h"
#include "tarnik/whisper/transcript.h"
#include "tarnik/whisper/vad_regions.h"

// The Parakeet transcription job behind "tarnik_parakeet_run": checks its paths and options in
// order, loads the model, transcribes the file's samples (optionally per voice-activity region)
// with the Parakeet package, turns its aligned sub-word tokens into words and segments, writes
// the same transcript file as the Whisper job and answers with the same reply.
// Thread: runs on the thread of the bridge call; several jobs may run at once and share nothing.
namespace tarnik::jobs {

using platform::Result;

// The job's peers: the speech package and the detector of voice-activity regions.
struct ParakeetJobPeers {
    parakeet::ParakeetPackage package;
    whisper::WhisperSpeechDetector detector;
};
// The real package and Silero.
ParakeetJobPeers defaultParakeetPeers();

Result<bridge::TarnikParakeetResponse> run_parakeet(bridge::TarnikParakeetRequest const& request);
Result<bridge::TarnikParakeetResponse> run_parakeet(bridge::TarnikParakeetRequest const& request,
                                                    ParakeetJobPeers const& peers);

// The job as the runtime's Parakeet engine (run_parakeet with the default peers).
std::shared_ptr<bridge::ParakeetRunner> make_parakeet_runner();

// One channel at the target rate: the file at its own rate, averaged over its channels, and
// resampled only when its rate differs.
Result<std::vector<float>> prepareParakeetAudio(parakeet::ParakeetPackage const& package,
                                                std::filesystem::path const& input, uint32_t targetSampleRate);

// One segment per sentence (token ids only with `includeTokens`, words only with
// `includeWordTimestamps` and when the sentence made any).
whisper::WhisperTranscription parakeetTranscription(parakeet::AlignedResult const& result, bool includeTokens,
                                                    bool includeWordTimestamps);

// Sub-word tokens joined into words: a token starting with a space or newline starts a word,
// whitespace-only tokens are skipped.
std::vector<whisper::WhisperWord> parakeetWords(std::span<parakeet::AlignedToken const> tokens);

// "[parakeet-progress] stage=... percent=%.0f processed=%.2fs total=%.2fs" (values unclamped).
std::string parakeetProgressLine(std::string const& stage, double processedSeconds, double totalSeconds,
                                 double percent);

}  // namespace tarnik::jobs
