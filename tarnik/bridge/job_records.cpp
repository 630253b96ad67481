#include "tarnik/bridge/job_records.h"

#include <cmath>

namespace tarnik::bridge {

namespace {

// A number that is not finite cannot be written as JSON. Leaving the member out keeps the rest
// of a finished job's result, and reads on the core side like a value the job did not give.
void put_number(Json& object, char const* key, double value) {
    if (std::isfinite(value)) object[key] = value;
}

void put_optional_number(Json& object, char const* key, std::optional<double> value) {
    if (value) put_number(object, key, *value);
}

void put_optional_string(Json& object, char const* key, std::optional<std::string> const& value) {
    if (value) object[key] = *value;
}

template <class T, class Fn>
Json array_of(std::vector<T> const& items, Fn&& to_json) {
    Json out = Json::array();
    for (auto const& item : items) out.push_back(to_json(item));
    return out;
}

Json word_json(WhisperWord const& w) {
    Json j = Json::object();
    j["word"] = w.word;
    put_number(j, "start", w.start);
    put_number(j, "end", w.end);
    put_optional_number(j, "confidence", w.confidence);
    return j;
}

Json segment_json(WhisperSegment const& s) {
    Json j = Json::object();
    put_number(j, "start", s.start);
    put_number(j, "end", s.end);
    j["text"] = s.text;
    j["tokens"] = s.tokens;
    if (s.words) j["words"] = array_of(*s.words, word_json);
    return j;
}

template <class Item>
Json aligned_unit_json(char const* text_key, std::string const& text, Item const& item) {
    Json j = Json::object();
    j[text_key] = text;
    put_optional_number(j, "start", item.start);
    put_optional_number(j, "end", item.end);
    put_optional_number(j, "score", item.score);
    return j;
}

Json aligned_segment_json(W2V2AlignedSegment const& s) {
    Json j = Json::object();
    j["text"] = s.text;
    put_number(j, "start", s.start);
    put_number(j, "end", s.end);
    j["words"] = array_of(s.words, [](W2V2AlignedWord const& w) { return aligned_unit_json("word", w.word, w); });
    if (s.chars)
        j["chars"] = array_of(*s.chars,
                              [](W2V2AlignedChar const& c) { return aligned_unit_json("char", c.character, c); });
    return j;
}

Json sentence_json(DisfluencySentencePrediction const& s) {
    Json j = Json::object();
    j["originalText"] = s.originalText;
    j["normalizedText"] = s.normalizedText;
    j["sequenceLength"] = s.sequenceLength;
    j["activeTokenCount"] = s.activeTokenCount;
    j["truncated"] = s.truncated;
    j["tokens"] = array_of(s.tokens, [](DisfluencyTokenPrediction const& t) {
        Json tj = Json::object();
        tj["index"] = t.index;
        tj["token"] = t.token;
        tj["label"] = t.label;
        tj["labelId"] = t.labelId;
        put_number(tj, "score", t.score);
        tj["isSpecialToken"] = t.isSpecialToken;
        return tj;
    });
    j["words"] = array_of(s.words, [](DisfluencyWordPrediction const& w) {
        Json wj = Json::object();
        wj["index"] = w.index;
        wj["text"] = w.text;
        wj["label"] = w.label;
        wj["labelId"] = w.labelId;
        put_number(wj, "score", w.score);
        wj["tokenStart"] = w.tokenStart;
        wj["tokenEnd"] = w.tokenEnd;
        return wj;
    });
    return j;
}

}  // namespace

Result<TarnikWhisperRequest> TarnikWhisperRequest::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    TarnikWhisperRequest r;
    r.jobId = TRY(f.optional<std::string>("jobId"));
    r.logProgressToStdout = TRY(f.optional<bool>("logProgressToStdout"));
    r.input = TRY(f.required<std::string>("input"));
    r.output = TRY(f.optional<std::string>("output"));
    r.model = TRY(f.required<std::string>("model"));
    r.temperature = TRY(f.optional<float>("temperature"));
    r.bestOf = TRY(f.optional<int64_t>("bestOf"));
    r.lengthPenalty = TRY(f.optional<float>("lengthPenalty"));
    r.initialPrompt = TRY(f.optional<std::string>("initialPrompt"));
    r.language = TRY(f.optional<std::string>("language"));
    r.task = TRY(f.optional<std::string>("task"));
    r.debugInfo = TRY(f.optional<bool>("debugInfo"));
    r.hallucinationSilenceThreshold = TRY(f.optional<double>("hallucinationSilenceThreshold"));
    r.wordTimestamps = TRY(f.optional<bool>("wordTimestamps"));
    r.chunks = TRY(f.optional<int64_t>("chunks"));
    r.vadModel = TRY(f.optional<std::string>("vadModel"));
    r.vadModelPath = TRY(f.optional<std::string>("vadModelPath"));
    r.wav2vec2ModelDir = TRY(f.optional<std::string>("wav2vec2ModelDir"));
    r.wav2vec2BeamWidth = TRY(f.optional<int64_t>("wav2vec2BeamWidth"));
    r.wav2vec2BatchSize = TRY(f.optional<int64_t>("wav2vec2BatchSize"));
    r.whisperAssetsDir = TRY(f.optional<std::string>("whisperAssetsDir"));
    return r;
}

Result<TarnikParakeetRequest> TarnikParakeetRequest::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    TarnikParakeetRequest r;
    r.jobId = TRY(f.optional<std::string>("jobId"));
    r.logProgressToStdout = TRY(f.optional<bool>("logProgressToStdout"));
    r.input = TRY(f.required<std::string>("input"));
    r.output = TRY(f.optional<std::string>("output"));
    r.model = TRY(f.required<std::string>("model"));
    r.language = TRY(f.optional<std::string>("language"));
    r.task = TRY(f.optional<std::string>("task"));
    r.debugInfo = TRY(f.optional<bool>("debugInfo"));
    r.wordTimestamps = TRY(f.optional<bool>("wordTimestamps"));
    r.chunks = TRY(f.optional<int64_t>("chunks"));
    r.vadModel = TRY(f.optional<std::string>("vadModel"));
    r.vadModelPath = TRY(f.optional<std::string>("vadModelPath"));
    return r;
}

Result<TarnikF5Request> TarnikF5Request::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    TarnikF5Request r;
    r.inputText = TRY(f.required<std::string>("inputText"));
    r.refText = TRY(f.optional<std::string>("refText"));
    r.refAudio = TRY(f.optional<std::string>("refAudio"));
    r.outputPath = TRY(f.required<std::string>("outputPath"));
    r.modelDir = TRY(f.required<std::string>("modelDir"));
    r.vocosDir = TRY(f.required<std::string>("vocosDir"));
    r.f5AssetsDir = TRY(f.optional<std::string>("f5AssetsDir"));
    r.steps = TRY(f.optional<int64_t>("steps"));
    r.method = TRY(f.optional<std::string>("method"));
    r.cfg = TRY(f.optional<double>("cfg"));
    r.sway = TRY(f.optional<double>("sway"));
    r.speed = TRY(f.optional<double>("speed"));
    r.duration = TRY(f.optional<double>("duration"));
    r.seed = TRY(f.optional<int64_t>("seed"));
    return r;
}

Result<TarnikChatterboxRequest> TarnikChatterboxRequest::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    TarnikChatterboxRequest r;
    r.inputText = TRY(f.required<std::string>("inputText"));
    r.refAudio = TRY(f.required<std::string>("refAudio"));
    r.refText = TRY(f.optional<std::string>("refText"));
    r.outputPath = TRY(f.required<std::string>("outputPath"));
    r.wavOutput = TRY(f.optional<std::string>("wavOutput"));
    r.modelDir = TRY(f.required<std::string>("modelDir"));
    r.s3TokenizerDir = TRY(f.required<std::string>("s3TokenizerDir"));
    r.maxNewTokens = TRY(f.optional<int64_t>("maxNewTokens"));
    r.temperature = TRY(f.optional<float>("temperature"));
    r.topP = TRY(f.optional<float>("topP"));
    r.minP = TRY(f.optional<float>("minP"));
    r.repetitionPenalty = TRY(f.optional<float>("repetitionPenalty"));
    r.cfgWeight = TRY(f.optional<float>("cfgWeight"));
    r.exaggeration = TRY(f.optional<float>("exaggeration"));
    r.seed = TRY(f.optional<int64_t>("seed"));
    return r;
}

Result<W2V2AlignInputSegment> W2V2AlignInputSegment::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    W2V2AlignInputSegment s;
    s.start = TRY(f.required<double>("start"));
    s.end = TRY(f.required<double>("end"));
    s.text = TRY(f.required<std::string>("text"));
    return s;
}

Result<W2V2AlignedWord> W2V2AlignedWord::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    W2V2AlignedWord w;
    w.word = TRY(f.required<std::string>("word"));
    w.start = TRY(f.optional<double>("start"));
    w.end = TRY(f.optional<double>("end"));
    w.score = TRY(f.optional<double>("score"));
    return w;
}

Result<W2V2AlignedChar> W2V2AlignedChar::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    W2V2AlignedChar c;
    c.character = TRY(f.required<std::string>("char"));
    c.start = TRY(f.optional<double>("start"));
    c.end = TRY(f.optional<double>("end"));
    c.score = TRY(f.optional<double>("score"));
    return c;
}

Result<W2V2AlignedSegment> W2V2AlignedSegment::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    W2V2AlignedSegment s;
    s.text = TRY(f.required<std::string>("text"));
    s.start = TRY(f.required<double>("start"));
    s.end = TRY(f.required<double>("end"));
    s.words = TRY(f.required<std::vector<W2V2AlignedWord>>("words"));
    s.chars = TRY(f.optional<std::vector<W2V2AlignedChar>>("chars"));
    return s;
}

Result<TarnikW2V2AlignRequest> TarnikW2V2AlignRequest::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    TarnikW2V2AlignRequest r;
    r.modelDir = TRY(f.required<std::string>("modelDir"));
    r.audio = TRY(f.required<std::string>("audio"));
    r.text = TRY(f.optional<std::string>("text"));
    r.segments = TRY(f.optional<std::vector<W2V2AlignInputSegment>>("segments"));
    r.language = TRY(f.optional<std::string>("language"));
    r.start = TRY(f.optional<double>("start"));
    r.end = TRY(f.optional<double>("end"));
    r.beamWidth = TRY(f.optional<int64_t>("beamWidth"));
    r.minSamples = TRY(f.optional<int64_t>("minSamples"));
    r.batchSize = TRY(f.optional<int64_t>("batchSize"));
    r.noCharAlignments = TRY(f.optional<bool>("noCharAlignments"));
    r.debug = TRY(f.optional<bool>("debug"));
    return r;
}

Result<TarnikGemma3Request> TarnikGemma3Request::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    TarnikGemma3Request r;
    r.model = TRY(f.required<std::string>("model"));
    r.prompt = TRY(f.optional<std::string>("prompt"));
    r.systemPrompt = TRY(f.optional<std::string>("systemPrompt"));
    r.prefillResponse = TRY(f.optional<std::string>("prefillResponse"));
    r.ignoreChatTemplate = TRY(f.optional<bool>("ignoreChatTemplate"));
    r.maxTokens = TRY(f.optional<int64_t>("maxTokens"));
    r.temp = TRY(f.optional<float>("temp"));
    r.topP = TRY(f.optional<float>("topP"));
    r.minP = TRY(f.optional<float>("minP"));
    r.topK = TRY(f.optional<int64_t>("topK"));
    r.minTokensToKeep = TRY(f.optional<int64_t>("minTokensToKeep"));
    r.seed = TRY(f.optional<int64_t>("seed"));
    r.appendFile = TRY(f.optional<std::string>("appendFile"));
    return r;
}

Result<TarnikDisfluencyBertRequest> TarnikDisfluencyBertRequest::decode(Json const& value,
                                                                        std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    TarnikDisfluencyBertRequest r;
    r.modelDir = TRY(f.required<std::string>("modelDir"));
    r.coreMLPackagePath = TRY(f.optional<std::string>("coreMLPackagePath"));
    r.inputs = TRY(f.required<std::vector<std::string>>("inputs"));
    return r;
}

Result<TarnikSileroVadRequest> TarnikSileroVadRequest::decode(Json const& value, std::string const& path) {
    auto f = TRY(Fields::of(value, path));
    TarnikSileroVadRequest r;
    r.input = TRY(f.required<std::string>("input"));
    r.modelPath = TRY(f.required<std::string>("modelPath"));
    r.threshold = TRY(f.optional<float>("threshold"));
    r.minSpeechDurationMs = TRY(f.optional<int64_t>("minSpeechDurationMs"));
    r.maxSpeechDurationS = TRY(f.optional<float>("maxSpeechDurationS"));
    r.minSilenceDurationMs = TRY(f.optional<int64_t>("minSilenceDurationMs"));
    r.speechPadMs = TRY(f.optional<int64_t>("speechPadMs"));
    r.returnSeconds = TRY(f.optional<bool>("returnSeconds"));
    return r;
}

Json to_reply_json(TarnikWhisperResponse const& response) {
    Json j = Json::object();
    put_optional_string(j, "outputPath", response.outputPath);
    j["text"] = response.text;
    j["segmentCount"] = response.segmentCount;
    j["segments"] = array_of(response.segments, segment_json);
    return j;
}

Json to_reply_json(TarnikF5Response const& response) {
    Json j = Json::object();
    j["outputPath"] = response.outputPath;
    j["numSamples"] = response.numSamples;
    return j;
}

Json to_reply_json(TarnikChatterboxResponse const& response) {
    Json j = Json::object();
    j["status"] = response.status;
    j["outputPath"] = response.outputPath;
    put_optional_string(j, "wavOutputPath", response.wavOutputPath);
    j["missingModelFiles"] = response.missingModelFiles;
    return j;
}

Json to_reply_json(W2V2AlignedSegment const& segment) { return aligned_segment_json(segment); }

Json to_reply_json(TarnikW2V2AlignResponse const& response) {
    Json j = Json::object();
    j["audioPath"] = response.audioPath;
    j["modelDir"] = response.modelDir;
    put_optional_string(j, "language", response.language);
    j["beamWidth"] = response.beamWidth;
    j["minSamples"] = response.minSamples;
    j["batchSize"] = response.batchSize;
    j["returnCharAlignments"] = response.returnCharAlignments;
    j["segments"] = array_of(response.segments, aligned_segment_json);
    return j;
}

Json to_reply_json(TarnikGemma3Response const& response) {
    Json j = Json::object();
    j["text"] = response.text;
    return j;
}

Json to_reply_json(TarnikDisfluencyBertResponse const& response) {
    Json j = Json::object();
    j["sentenceCount"] = response.sentenceCount;
    j["results"] = array_of(response.results, sentence_json);
    return j;
}

Json to_reply_json(TarnikSileroVadResponse const& response) {
    // A stretch without finite times marks no place in the audio, so it is left out whole.
    Json out = Json::array();
    for (auto const& span : response) {
        if (!std::isfinite(span.start) || !std::isfinite(span.end)) continue;
        out.push_back(Json{{"start", span.start}, {"end", span.end}});
    }
    return out;
}

}  // namespace tarnik::bridge
