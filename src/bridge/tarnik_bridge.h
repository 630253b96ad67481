#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "tarnik/bridge/tarnik_bridge.h"

// The core's calls into the model runtime: one synchronous call per job, with the job's request
// record written as compact JSON (every key, in declaration order, null for no value) and the
// reply envelope read strictly.
//
// Thread: every run_* blocks its thread until the runtime has finished the job (model loading
// included). Call them only on blocking workers: never on an async task's thread, the main
// thread, or with a lock held. They keep nothing between calls and print nothing.
namespace fendra::tarnik_bridge {

using platform::Result;

// A runtime entry point; the run_* functions take one so tests can stand in for the runtime.
using EntryPoint = TarnikString* (*)(TarnikString*);

struct WhisperRequest {
    std::optional<std::string> jobId{};
    std::string input{};
    std::optional<std::string> output{};
    std::string model{};
    std::optional<float> temperature{};
    std::optional<std::string> initialPrompt{};
    std::optional<std::string> language{};
    std::optional<std::string> task{};
    bool debugInfo = false;
    std::optional<double> hallucinationSilenceThreshold{};
    bool wordTimestamps = false;
    std::optional<int32_t> chunks{};
    std::optional<std::string> vadModel{};
    std::optional<std::string> vadModelPath{};
    std::optional<std::string> wav2vec2ModelDir{};
    std::optional<std::string> whisperAssetsDir{};
};

struct WhisperResponse {
    std::optional<std::string> outputPath{};
    std::string text{};
    uint64_t segmentCount = 0;
};

struct ParakeetRequest {
    std::optional<std::string> jobId{};
    std::string input{};
    std::optional<std::string> output{};
    std::string model{};
    std::optional<std::string> language{};
    std::optional<std::string> task{};
    bool debugInfo = false;
    bool wordTimestamps = false;
    std::optional<int32_t> chunks{};
    std::optional<std::string> vadModel{};
    std::optional<std::string> vadModelPath{};
};

using ParakeetResponse = WhisperResponse;

struct F5TtsRequest {
    std::string inputText{};
    std::optional<std::string> refText{};
    std::optional<std::string> refAudio{};
    std::string outputPath{};
    std::string modelDir{};
    std::string vocosDir{};
    std::optional<std::string> f5AssetsDir{};
};

struct F5TtsResponse {
    std::string outputPath{};
    uint64_t numSamples = 0;
};

struct ChatterboxRequest {
    std::string inputText{};
    std::string refAudio{};
    std::optional<std::string> refText{};
    std::string outputPath{};
    std::optional<std::string> wavOutput{};
    std::string modelDir{};
    std::string s3TokenizerDir{};
};

struct ChatterboxResponse {
    std::string status{};
    std::string outputPath{};
    std::optional<std::string> wavOutputPath{};
    std::vector<std::string> missingModelFiles{};
};

struct W2v2AlignRequest {
    std::string modelDir{};
    std::string audio{};
    std::string text{};
};

struct W2v2Word {
    std::optional<std::string> word{};
    std::optional<double> start{};
    std::optional<double> end{};
    std::optional<double> score{};
};

struct W2v2Segment {
    std::optional<double> start{};
    std::optional<double> end{};
    std::optional<std::string> text{};
    std::optional<std::vector<W2v2Word>> words{};
};

struct W2v2AlignResponse {
    std::optional<std::vector<W2v2Segment>> segments{};
};

struct Gemma3Request {
    std::string model{};
    std::optional<std::string> prompt{};
    std::optional<std::string> appendFile{};
};

struct Gemma3Response {
    std::string text{};
};

struct DisfluencyBertRequest {
    std::string modelDir{};
    std::optional<std::string> coreMLPackagePath{};
    std::vector<std::string> inputs{};
};

struct DisfluencyBertWordPrediction {
    std::string text{};
    std::string label{};
};

struct DisfluencyBertSentencePrediction {
    std::vector<DisfluencyBertWordPrediction> words{};
};

struct DisfluencyBertResponse {
    std::vector<DisfluencyBertSentencePrediction> results{};
};

struct SileroVadRequest {
    std::string input{};
    std::string modelPath{};
    std::optional<float> threshold{};
    std::optional<int32_t> minSpeechDurationMs{};
    std::optional<float> maxSpeechDurationS{};
    std::optional<int32_t> minSilenceDurationMs{};
    std::optional<int32_t> speechPadMs{};
    std::optional<bool> returnSeconds{};
};

// One speech span: seconds when the request asked for seconds, else sample positions at 16 kHz.
struct SpeechTimestamp {
    float start = 0;
    float end = 0;
};

// The request texts, exactly as the runtime receives them.
Result<std::string> write_request_json(WhisperRequest const& request);
Result<std::string> write_request_json(ParakeetRequest const& request);
Result<std::string> write_request_json(F5TtsRequest const& request);
Result<std::string> write_request_json(ChatterboxRequest const& request);
Result<std::string> write_request_json(W2v2AlignRequest const& request);
Result<std::string> write_request_json(Gemma3Request const& request);
Result<std::string> write_request_json(DisfluencyBertRequest const& request);
Result<std::string> write_request_json(SileroVadRequest const& request);

// The jobs. Each returns the job's result record or one error text naming the entry point.
Result<WhisperResponse> run_whisper(WhisperRequest const& request, EntryPoint entry = tarnik_whisper_run);
Result<ParakeetResponse> run_parakeet(ParakeetRequest const& request, EntryPoint entry = tarnik_parakeet_run);
Result<F5TtsResponse> run_f5tts(F5TtsRequest const& request, EntryPoint entry = tarnik_f5tts_run);
Result<ChatterboxResponse> run_chatterbox(ChatterboxRequest const& request,
                                          EntryPoint entry = tarnik_chatterbox_run);
Result<W2v2AlignResponse> run_w2v2_align(W2v2AlignRequest const& request,
                                         EntryPoint entry = tarnik_w2v2_align_run);
Result<Gemma3Response> run_gemma3(Gemma3Request const& request, EntryPoint entry = tarnik_gemma3_run);
Result<DisfluencyBertResponse> run_disfluency_bert(DisfluencyBertRequest const& request,
                                                   EntryPoint entry = tarnik_disfluency_bert_run);
Result<std::vector<SpeechTimestamp>> run_silero_vad(SileroVadRequest const& request,
                                                    EntryPoint entry = tarnik_silero_vad_run);

}  // namespace fendra::tarnik_bridge
