#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnik/bridge/json_decode.h"

// The runtime's request and result records of the eight jobs, as they cross the bridge. Keys
// are the field names exactly. Requests decode with `decode`: optional fields stay empty when
// absent or null, and the job's runner applies its defaults. Results become reply JSON with
// `to_reply_json`: absent optionals are left out, and a number that is not finite is left out
// too (a finished job is never failed by one bad value; see reply_json.h).
namespace tarnik::bridge {

using platform::Result;

struct TarnikWhisperRequest {
    std::optional<std::string> jobId;
    std::optional<bool> logProgressToStdout;
    std::string input;
    std::optional<std::string> output;
    std::string model;
    std::optional<float> temperature;
    std::optional<int64_t> bestOf;
    std::optional<float> lengthPenalty;
    std::optional<std::string> initialPrompt;
    std::optional<std::string> language;
    std::optional<std::string> task;
    std::optional<bool> debugInfo;
    std::optional<double> hallucinationSilenceThreshold;
    std::optional<bool> wordTimestamps;
    std::optional<int64_t> chunks;
    std::optional<std::string> vadModel;
    std::optional<std::string> vadModelPath;
    std::optional<std::string> wav2vec2ModelDir;
    std::optional<int64_t> wav2vec2BeamWidth;
    std::optional<int64_t> wav2vec2BatchSize;
    std::optional<std::string> whisperAssetsDir;
    static Result<TarnikWhisperRequest> decode(Json const& value, std::string const& path);
};

struct TarnikParakeetRequest {
    std::optional<std::string> jobId;
    std::optional<bool> logProgressToStdout;
    std::string input;
    std::optional<std::string> output;
    std::string model;
    std::optional<std::string> language;
    std::optional<std::string> task;
    std::optional<bool> debugInfo;
    std::optional<bool> wordTimestamps;
    std::optional<int64_t> chunks;
    std::optional<std::string> vadModel;
    std::optional<std::string> vadModelPath;
    static Result<TarnikParakeetRequest> decode(Json const& value, std::string const& path);
};

struct WhisperWord {
    std::string word;
    double start = 0;
    double end = 0;
    std::optional<double> confidence;
};

struct WhisperSegment {
    double start = 0;
    double end = 0;
    std::string text;
    std::vector<int64_t> tokens;
    std::optional<std::vector<WhisperWord>> words;
};

// The reply of the Whisper job; the Parakeet job answers the same record.
struct TarnikWhisperResponse {
    std::optional<std::string> outputPath;
    std::string text;
    int64_t segmentCount = 0;
    std::vector<WhisperSegment> segments;
};
using TarnikParakeetResponse = TarnikWhisperResponse;

struct TarnikF5Request {
    std::string inputText;
    std::optional<std::string> refText;
    std::optional<std::string> refAudio;
    std::string outputPath;
    std::string modelDir;
    std::string vocosDir;
    std::optional<std::string> f5AssetsDir;
    std::optional<int64_t> steps;
    std::optional<std::string> method;
    std::optional<double> cfg;
    std::optional<double> sway;
    std::optional<double> speed;
    std::optional<double> duration;
    std::optional<int64_t> seed;
    static Result<TarnikF5Request> decode(Json const& value, std::string const& path);
};

struct TarnikF5Response {
    std::string outputPath;
    int64_t numSamples = 0;
};

struct TarnikChatterboxRequest {
    std::string inputText;
    std::string refAudio;
    std::optional<std::string> refText;
    std::string outputPath;
    std::optional<std::string> wavOutput;
    std::string modelDir;
    std::string s3TokenizerDir;
    std::optional<int64_t> maxNewTokens;
    std::optional<float> temperature;
    std::optional<float> topP;
    std::optional<float> minP;
    std::optional<float> repetitionPenalty;
    std::optional<float> cfgWeight;
    std::optional<float> exaggeration;
    std::optional<int64_t> seed;
    static Result<TarnikChatterboxRequest> decode(Json const& value, std::string const& path);
};

struct TarnikChatterboxResponse {
    std::string status;
    std::string outputPath;
    std::optional<std::string> wavOutputPath;
    std::vector<std::string> missingModelFiles;
};

// One timed transcript piece handed to the aligner.
struct W2V2AlignInputSegment {
    double start = 0;
    double end = 0;
    std::string text;
    static Result<W2V2AlignInputSegment> decode(Json const& value, std::string const& path);
};

struct TarnikW2V2AlignRequest {
    std::string modelDir;
    std::string audio;
    std::optional<std::string> text;
    std::optional<std::vector<W2V2AlignInputSegment>> segments;
    std::optional<std::string> language;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<int64_t> beamWidth;
    std::optional<int64_t> minSamples;
    std::optional<int64_t> batchSize;
    std::optional<bool> noCharAlignments;
    std::optional<bool> debug;
    static Result<TarnikW2V2AlignRequest> decode(Json const& value, std::string const& path);
};

// The aligned records read back from their reply JSON: a missing required key or a value of the
// wrong type is an error naming its path, a missing or null optional key is absent.
struct W2V2AlignedWord {
    std::string word;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<double> score;
    static Result<W2V2AlignedWord> decode(Json const& value, std::string const& path);
};

struct W2V2AlignedChar {
    std::string character;  // JSON key "char"
    std::optional<double> start;
    std::optional<double> end;
    std::optional<double> score;
    static Result<W2V2AlignedChar> decode(Json const& value, std::string const& path);
};

struct W2V2AlignedSegment {
    std::string text;
    double start = 0;
    double end = 0;
    std::vector<W2V2AlignedWord> words;
    std::optional<std::vector<W2V2AlignedChar>> chars;
    static Result<W2V2AlignedSegment> decode(Json const& value, std::string const& path);
};

struct TarnikW2V2AlignResponse {
    std::string audioPath;
    std::string modelDir;
    std::optional<std::string> language;
    int64_t beamWidth = 0;
    int64_t minSamples = 0;
    int64_t batchSize = 0;
    bool returnCharAlignments = false;
    std::vector<W2V2AlignedSegment> segments;
};

struct TarnikGemma3Request {
    std::string model;
    std::optional<std::string> prompt;
    std::optional<std::string> systemPrompt;
    std::optional<std::string> prefillResponse;
    std::optional<bool> ignoreChatTemplate;
    std::optional<int64_t> maxTokens;
    std::optional<float> temp;
    std::optional<float> topP;
    std::optional<float> minP;
    std::optional<int64_t> topK;
    std::optional<int64_t> minTokensToKeep;
    std::optional<int64_t> seed;
    std::optional<std::string> appendFile;
    static Result<TarnikGemma3Request> decode(Json const& value, std::string const& path);
};

struct TarnikGemma3Response {
    std::string text;
};

struct TarnikDisfluencyBertRequest {
    std::string modelDir;
    std::optional<std::string> coreMLPackagePath;
    std::vector<std::string> inputs;
    static Result<TarnikDisfluencyBertRequest> decode(Json const& value, std::string const& path);
};

struct DisfluencyTokenPrediction {
    int64_t index = 0;
    std::string token;
    std::string label;
    int64_t labelId = 0;
    double score = 0;
    bool isSpecialToken = false;
};

struct DisfluencyWordPrediction {
    int64_t index = 0;
    std::string text;
    std::string label;
    int64_t labelId = 0;
    double score = 0;
    int64_t tokenStart = 0;
    int64_t tokenEnd = 0;
};

// The tagger's prediction for one sentence, as the reply carries it.
struct DisfluencySentencePrediction {
    std::string originalText;
    std::string normalizedText;
    int64_t sequenceLength = 0;
    int64_t activeTokenCount = 0;
    bool truncated = false;
    std::vector<DisfluencyTokenPrediction> tokens;
    std::vector<DisfluencyWordPrediction> words;
};

struct TarnikDisfluencyBertResponse {
    int64_t sentenceCount = 0;
    std::vector<DisfluencySentencePrediction> results;
};

struct TarnikSileroVadRequest {
    std::string input;
    std::string modelPath;
    std::optional<float> threshold;
    std::optional<int64_t> minSpeechDurationMs;
    std::optional<float> maxSpeechDurationS;
    std::optional<int64_t> minSilenceDurationMs;
    std::optional<int64_t> speechPadMs;
    std::optional<bool> returnSeconds;
    static Result<TarnikSileroVadRequest> decode(Json const& value, std::string const& path);
};

struct TarnikSpeechTimestamp {
    float start = 0;
    float end = 0;
};
using TarnikSileroVadResponse = std::vector<TarnikSpeechTimestamp>;

// Reply JSON of each result record (keys sorted by the JSON value itself).
Json to_reply_json(TarnikWhisperResponse const& response);
Json to_reply_json(TarnikF5Response const& response);
Json to_reply_json(TarnikChatterboxResponse const& response);
Json to_reply_json(TarnikW2V2AlignResponse const& response);
// One aligned segment as it stands in that reply's "segments".
Json to_reply_json(W2V2AlignedSegment const& segment);
Json to_reply_json(TarnikGemma3Response const& response);
Json to_reply_json(TarnikDisfluencyBertResponse const& response);
Json to_reply_json(TarnikSileroVadResponse const& response);

}  // namespace tarnik::bridge
