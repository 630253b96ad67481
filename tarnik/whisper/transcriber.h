#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tensor/tensor.h"
#include "tarnik/whisper/decoding.h"
#include "tarnik/whisper/model.h"
#include "tarnik/whisper/tokenizer.h"
#include "tarnik/whisper/transcript.h"
#include "tarnik/whisper/word_alignment.h"

// The windowed transcription loop over a whole recording's spectrogram: 30-second windows
// encoded once, decoded with temperature fallback, cut into timed segments at timestamp tokens,
// optionally word-timed, the next seek, the previous text as prompt, and progress.
namespace tarnik::whisper {

namespace pt = platform::tensor;

struct WhisperProgressUpdate {
    std::string stage;
    double processedSeconds = 0;
    double totalSeconds = 0;
    double percent = 0;
};
using WhisperProgressHandler = std::function<void(WhisperProgressUpdate const&)>;

struct WhisperTranscribeOptions {
    float temperature = 0;
    int64_t bestOf = 1;
    std::optional<float> lengthPenalty;
    bool conditionOnPreviousText = false;
    std::optional<std::string> initialPrompt;
    bool wordTimestamps = false;
    std::optional<double> hallucinationSilenceThreshold;  // accepted, not used
    std::optional<int64_t> maxChunks;
};

// What the loop needs of the model; the model-backed one below, scripted ones in tests.
class WhisperWindowModel {
public:
    virtual ~WhisperWindowModel() = default;
    virtual int64_t nTextCtx() const = 0;
    virtual int64_t nAudioCtx() const = 0;
    // A [3000, nMels] window to its audio features.
    virtual pt::Tensor encode(pt::Tensor const& window) = 0;
    // One decoding attempt over the window's features.
    virtual WhisperDecodingResult decode(pt::Tensor const& features, WhisperDecodingOptions const& options) = 0;
    // Word timing of the window's segments (in place).
    virtual void addWordTimestamps(std::vector<SegmentBuilder>& segments, pt::Tensor const& window,
                                   pt::Tensor const& features, int64_t numFrames, double timeOffset,
                                   double lastSpeechTimestamp) = 0;
};

std::unique_ptr<WhisperWindowModel> modelWindows(WhisperModel const& model, WhisperTokenizer const& tokenizer);

struct WindowSegment {
    double start = 0;
    double end = 0;
    std::vector<int64_t> tokens;
};

// A window's tokens to its timed slices and the next seek (in mel frames).
std::pair<std::vector<WindowSegment>, int64_t> segmentWindow(std::vector<int64_t> const& tokens, int64_t seek,
                                                             int64_t segmentSize, int64_t nAudioCtx,
                                                             WhisperTokenizer const& tokenizer);

// UTF-8 bytes over their raw DEFLATE size (zlib, windowBits -15, level 5, memLevel 8); 0 for no text.
double compressionRatio(std::string_view text);

// The end of the last timed word of the last builder that has words.
std::optional<double> lastWordEnd(std::vector<SegmentBuilder> const& builders);

// `WhisperTranscriber.transcribe`: `mel` is the whole recording's [frames, nMels] spectrogram
// followed by 3000 frames of padding. Never fails.
WhisperTranscription transcribe(pt::Tensor const& mel, WhisperWindowModel& model, WhisperTokenizer const& tokenizer,
                                WhisperTranscribeOptions const& options, WhisperProgressHandler const& progress);

}  // namespace tarnik::whisper
