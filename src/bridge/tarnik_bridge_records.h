#pragma once

#include "platform/json/json.h"
#include "src/bridge/tarnik_bridge.h"

// How the bridge's records read and write as JSON: requests in declaration order with null for
// no value, results read strictly (unknown keys ignored, a known key twice refused).
namespace fendra::tarnik_bridge {

using platform::json::field;
using platform::json::record;

#define FENDRA_BRIDGE_SCHEMA(Type, ...)                          \
    inline auto const& json_schema(Type const*) {                \
        static auto const s = record<Type>(#Type, __VA_ARGS__); \
        return s;                                                \
    }

FENDRA_BRIDGE_SCHEMA(WhisperRequest, field("jobId", &WhisperRequest::jobId), field("input", &WhisperRequest::input),
                     field("output", &WhisperRequest::output), field("model", &WhisperRequest::model),
                     field("temperature", &WhisperRequest::temperature),
                     field("initialPrompt", &WhisperRequest::initialPrompt),
                     field("language", &WhisperRequest::language), field("task", &WhisperRequest::task),
                     field("debugInfo", &WhisperRequest::debugInfo),
                     field("hallucinationSilenceThreshold", &WhisperRequest::hallucinationSilenceThreshold),
                     field("wordTimestamps", &WhisperRequest::wordTimestamps), field("chunks", &WhisperRequest::chunks),
                     field("vadModel", &WhisperRequest::vadModel), field("vadModelPath", &WhisperRequest::vadModelPath),
                     field("wav2vec2ModelDir", &WhisperRequest::wav2vec2ModelDir),
                     field("whisperAssetsDir", &WhisperRequest::whisperAssetsDir))

FENDRA_BRIDGE_SCHEMA(WhisperResponse, field("outputPath", &WhisperResponse::outputPath),
                     field("text", &WhisperResponse::text), field("segmentCount", &WhisperResponse::segmentCount))

FENDRA_BRIDGE_SCHEMA(ParakeetRequest, field("jobId", &ParakeetRequest::jobId), field("input", &ParakeetRequest::input),
                     field("output", &ParakeetRequest::output), field("model", &ParakeetRequest::model),
                     field("language", &ParakeetRequest::language), field("task", &ParakeetRequest::task),
                     field("debugInfo", &ParakeetRequest::debugInfo),
                     field("wordTimestamps", &ParakeetRequest::wordTimestamps), field("chunks", &ParakeetRequest::chunks),
                     field("vadModel", &ParakeetRequest::vadModel),
                     field("vadModelPath", &ParakeetRequest::vadModelPath))

FENDRA_BRIDGE_SCHEMA(F5TtsRequest, field("inputText", &F5TtsRequest::inputText), field("refText", &F5TtsRequest::refText),
                     field("refAudio", &F5TtsRequest::refAudio), field("outputPath", &F5TtsRequest::outputPath),
                     field("modelDir", &F5TtsRequest::modelDir), field("vocosDir", &F5TtsRequest::vocosDir),
                     field("f5AssetsDir", &F5TtsRequest::f5AssetsDir))

FENDRA_BRIDGE_SCHEMA(F5TtsResponse, field("outputPath", &F5TtsResponse::outputPath),
                     field("numSamples", &F5TtsResponse::numSamples))

FENDRA_BRIDGE_SCHEMA(ChatterboxRequest, field("inputText", &ChatterboxRequest::inputText),
                     field("refAudio", &ChatterboxRequest::refAudio), field("refText", &ChatterboxRequest::refText),
                     field("outputPath", &ChatterboxRequest::outputPath),
                     field("wavOutput", &ChatterboxRequest::wavOutput), field("modelDir", &ChatterboxRequest::modelDir),
                     field("s3TokenizerDir", &ChatterboxRequest::s3TokenizerDir))

FENDRA_BRIDGE_SCHEMA(ChatterboxResponse, field("status", &ChatterboxResponse::status),
                     field("outputPath", &ChatterboxResponse::outputPath),
                     field("wavOutputPath", &ChatterboxResponse::wavOutputPath),
                     field("missingModelFiles", &ChatterboxResponse::missingModelFiles))

FENDRA_BRIDGE_SCHEMA(W2v2AlignRequest, field("modelDir", &W2v2AlignRequest::modelDir),
                     field("audio", &W2v2AlignRequest::audio), field("text", &W2v2AlignRequest::text))

FENDRA_BRIDGE_SCHEMA(W2v2Word, field("word", &W2v2Word::word), field("start", &W2v2Word::start),
                     field("end", &W2v2Word::end), field("score", &W2v2Word::score))

FENDRA_BRIDGE_SCHEMA(W2v2Segment, field("start", &W2v2Segment::start), field("end", &W2v2Segment::end),
                     field("text", &W2v2Segment::text), field("words", &W2v2Segment::words))

FENDRA_BRIDGE_SCHEMA(W2v2AlignResponse, field("segments", &W2v2AlignResponse::segments))

FENDRA_BRIDGE_SCHEMA(Gemma3Request, field("model", &Gemma3Request::model), field("prompt", &Gemma3Request::prompt),
                     field("appendFile", &Gemma3Request::appendFile))

FENDRA_BRIDGE_SCHEMA(Gemma3Response, field("text", &Gemma3Response::text))

// The runtime matches keys exactly; "coreMLPackagePath" is its spelling of the package key.
FENDRA_BRIDGE_SCHEMA(DisfluencyBertRequest, field("modelDir", &DisfluencyBertRequest::modelDir),
                     field("coreMLPackagePath", &DisfluencyBertRequest::coreMLPackagePath),
                     field("inputs", &DisfluencyBertRequest::inputs))

FENDRA_BRIDGE_SCHEMA(DisfluencyBertWordPrediction, field("text", &DisfluencyBertWordPrediction::text),
                     field("label", &DisfluencyBertWordPrediction::label))

FENDRA_BRIDGE_SCHEMA(DisfluencyBertSentencePrediction, field("words", &DisfluencyBertSentencePrediction::words))

FENDRA_BRIDGE_SCHEMA(DisfluencyBertResponse, field("results", &DisfluencyBertResponse::results))

FENDRA_BRIDGE_SCHEMA(SileroVadRequest, field("input", &SileroVadRequest::input),
                     field("modelPath", &SileroVadRequest::modelPath), field("threshold", &SileroVadRequest::threshold),
                     field("minSpeechDurationMs", &SileroVadRequest::minSpeechDurationMs),
                     field("maxSpeechDurationS", &SileroVadRequest::maxSpeechDurationS),
                     field("minSilenceDurationMs", &SileroVadRequest::minSilenceDurationMs),
                     field("speechPadMs", &SileroVadRequest::speechPadMs),
                     field("returnSeconds", &SileroVadRequest::returnSeconds))

FENDRA_BRIDGE_SCHEMA(SpeechTimestamp, field("start", &SpeechTimestamp::start), field("end", &SpeechTimestamp::end))

#undef FENDRA_BRIDGE_SCHEMA

}  // namespace fendra::tarnik_bridge
