#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/shell/app.h"
#include "src/bridge/tarnik_bridge.h"
#include "src/vad/silence_records.h"
#include "src/whisper_backend/whisper_backend.h"

// Silences of composition tracks found by the runtime's Silero voice-activity model: each track
// is rendered to a temporary 16 kHz WAV, the model's speech spans are turned into the gaps
// between them.
//
// Thread: detect_silence_segments blocks (renders and the model); run it on a blocking worker.
namespace fendra::vad {

using whisper_backend::resolve_silero_vad_model_path;

struct SilenceDetectionOptions {
    std::optional<float> threshold;
    std::optional<uint32_t> min_speech_duration_ms;
    std::optional<float> max_speech_duration_s;
    std::optional<uint32_t> min_silence_duration_ms;
    std::optional<uint32_t> speech_pad_ms;
    std::optional<uint32_t> sampling_rate;  // read, never used: the job works at 16 kHz
    std::optional<std::string> format;
    std::optional<std::string> loglevel;
    std::optional<std::string> output;
    std::optional<std::string> logfile;
    std::optional<bool> return_seconds;  // absent: true
};

inline auto const& json_schema(SilenceDetectionOptions const*) {
    using platform::json::field;
    using O = SilenceDetectionOptions;
    static auto const s =
        platform::json::record<O>("SilenceDetectionOptions", field("threshold", &O::threshold),
                                  field("min_speech_duration_ms", &O::min_speech_duration_ms),
                                  field("max_speech_duration_s", &O::max_speech_duration_s),
                                  field("min_silence_duration_ms", &O::min_silence_duration_ms),
                                  field("speech_pad_ms", &O::speech_pad_ms), field("sampling_rate", &O::sampling_rate),
                                  field("format", &O::format), field("loglevel", &O::loglevel),
                                  field("output", &O::output), field("logfile", &O::logfile),
                                  field("return_seconds", &O::return_seconds))
            .without_array_form();
    return s;
}

platform::Result<tarnik_bridge::SileroVadRequest> build_detect_request(SilenceDetectionOptions const& options,
                                                                       std::string wav, std::string model_path,
                                                                       bool return_seconds);

struct VadRun {
    std::vector<tarnik_bridge::SpeechTimestamp> speech;
    uint64_t total_ms = 0;
};
// Renders the track into `wav`, runs the model on it, and removes `wav` and its script after.
platform::Result<VadRun> run_vad_on_composition_audio(std::filesystem::path const& project_dir,
                                                      std::string const& track_key,
                                                      std::optional<std::string> const& timeline_json,
                                                      std::filesystem::path const& wav,
                                                      tarnik_bridge::SileroVadRequest const& request);

std::vector<SilenceRegion> speech_to_silence(std::vector<tarnik_bridge::SpeechTimestamp> const& speech,
                                             uint64_t total_ms, bool return_seconds, uint32_t sample_rate);

platform::Result<std::vector<SilenceTrackResponse>> detect_silence_segments(
    platform::shell::App& app, std::string const& project_path, SilenceDetectionOptions const& options,
    std::vector<SilenceDetectionTrack> const& tracks);

}  // namespace fendra::vad
