#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "morvel/commands/whisper_transcribe.h"
#include "morvel/silero_vad/model.h"
#include "morvel/whisper/error.h"
#include "morvel/whisper/result.h"

// Long audio: speech chunks of at most 30 s from the voice-activity spans, transcribed one after
// another with their times shifted by the chunk start.
namespace morvel::whisper::vad {

struct AudioChunk {
    std::vector<float> samples;
    uint64_t start_sample = 0;
    uint64_t end_sample = 0;  // one past the last sample
    float start_time = 0.0f;
    float end_time = 0.0f;
};

// Chunks of at most `chunk_samples` over the speech spans (seconds), consecutive chunks of one span
// overlapping by `overlap_samples`, and the tail after the last chunk: joined when it lasts at most
// 10 s and is audible (RMS above 0.001); when joining would make the chunk longer than
// `chunk_samples`, the tail becomes a chunk of its own that starts `overlap_samples` before the
// last chunk's end.
std::vector<AudioChunk> build_chunks(std::vector<silero_vad::SpeechSpan> const& spans, std::span<float const> samples,
                                     uint64_t chunk_samples, uint64_t overlap_samples, float sampling_rate);

// Transcribes one window of samples with the given options (the engine's window procedure).
using WindowTranscriber = std::function<std::expected<result::TranscriptionResult, WhisperError>(
    std::span<float const> samples, commands::TranscribeOptions const& options)>;

// Thread: lives on the job's thread for one job.
class VadFirstTranscriber {
public:
    std::string model_dir;
    float threshold = 0.5f;
    uint32_t min_speech_duration_ms = 250;
    uint32_t min_silence_duration_ms = 1000;
    uint32_t speech_pad_ms = 1000;
    float chunk_duration_s = 30.0f;
    float overlap_s = 5.0f;
    uint32_t sampling_rate = 16000;
    result::StreamOutput stream{false};

    // The long-audio settings of the entry.
    static VadFirstTranscriber for_job(std::string vad_model_dir, bool stream_json);

    // Detection and chunk building; "VAD detection failed: {}" (AudioProcessing) on a detector error.
    std::expected<std::vector<AudioChunk>, WhisperError> extract_speech_chunks(std::span<float const> samples) const;

    // The chunks in order through `window`, joined into one result; the two accumulators collect
    // the normalisation and inference seconds. With word times, words of two overlapping chunks
    // are kept on one side of the overlap's middle each.
    std::expected<result::TranscriptionResult, WhisperError> transcribe_audio_with_chunks(
        commands::TranscribeOptions const& options, std::vector<AudioChunk> const& chunks,
        WindowTranscriber const& window, double& normalize_time, double& inference_time) const;
};

}  // namespace morvel::whisper::vad
