#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tarnik/bridge/job_records.h"
#include "tarnik/bridge/runners.h"
#include "tarnik/whisper/transcript.h"
#include "tarnik/whisper/vad_regions.h"

// The Whisper transcription job behind "tarnik_whisper_run": checks its paths and options in
// order, opens a session, transcribes the file's samples (optionally per voice-activity region),
// optionally re-times the words with the wav2vec2 aligner, writes the transcript file and
// answers with the text and segments.
// Thread: runs on the thread of the bridge call; several jobs may run at once and share nothing.
namespace tarnik::jobs {

using platform::Result;

// What re-timing hands the wav2vec2 aligner and what it gets back.
struct WhisperAlignInput {
    double start = 0;
    double end = 0;
    std::string text;
};
struct WhisperAlignedWord {
    std::string word;
    std::optional<double> start, end, score;
};
struct WhisperAlignedSegment {
    double start = 0;
    double end = 0;
    std::string text;
    std::vector<WhisperAlignedWord> words;
};
struct WhisperAlignOptions {
    int64_t beamWidth = 2;
    int64_t batchSize = 4;
    bool debug = false;  // TARNIK_W2V2_ALIGN_DEBUG is exactly "1"
};
// Loads the wav2vec2 model in `modelDir` and aligns the segments against the samples.
using WhisperAligner = std::function<Result<std::vector<WhisperAlignedSegment>>(
    std::filesystem::path const& modelDir, std::vector<WhisperAlignInput> const& segments,
    std::span<float const> samples, std::string const& language, WhisperAlignOptions const& options)>;

// The job's peers: the speech detector of voice-activity regions and the aligner.
struct WhisperJobPeers {
    whisper::WhisperSpeechDetector detector;
    WhisperAligner aligner;
};
// Silero and the runtime's wav2vec2 aligner.
WhisperJobPeers defaultWhisperPeers();

// A transcript segment as the job's reply carries it (the Parakeet job's reply too).
bridge::WhisperSegment segment_reply(whisper::WhisperSegment const& segment);

Result<bridge::TarnikWhisperResponse> run_whisper(bridge::TarnikWhisperRequest const& request);
Result<bridge::TarnikWhisperResponse> run_whisper(bridge::TarnikWhisperRequest const& request,
                                                  WhisperJobPeers const& peers);

// The job as the runtime's Whisper engine (run_whisper with the default peers).
std::shared_ptr<bridge::WhisperRunner> make_whisper_runner();

// Clamps the values and calls the process's "fendra_whisper_progress", looked up on every call,
// when one exists; nothing for an absent or empty job id.
void emitWhisperProgress(std::optional<std::string> const& jobId, std::string const& stage, double processedSeconds,
                         double totalSeconds, double percent);

// "[whisper-progress] stage=... percent=%.0f processed=%.2fs total=%.2fs" (values unclamped).
std::string whisperProgressLine(std::string const& stage, double processedSeconds, double totalSeconds,
                                double percent);

}  // namespace tarnik::jobs
