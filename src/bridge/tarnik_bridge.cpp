#include "src/bridge/tarnik_bridge.h"

#include "src/bridge/envelope_reader.h"
#include "src/bridge/request_writer.h"

namespace fendra::tarnik_bridge {

Result<EnvelopeShape> read_envelope_shape(Json const& root) {
    auto envelope = TRY(RecordReader::of(root, ""));
    EnvelopeShape shape;
    shape.ok = TRY(envelope.boolean("ok"));
    shape.data = envelope.find("data");
    if (Json const* error = envelope.find("error")) {
        auto fields = TRY(RecordReader::of(*error, "error"));
        shape.has_error = true;
        shape.message = TRY(fields.string("message"));
        shape.code = TRY(fields.optional_string("code"));
    }
    return shape;
}

std::unexpected<std::string> envelope_parse_failure(std::string_view entry_name, std::string_view message,
                                                    std::string_view reply) {
    return platform::fail("Failed to parse tarnik-bridge response for {}: {}. response_preview={}", entry_name,
                          message, utf8_prefix(reply, 500));
}

std::string call_entry_point(EntryPoint entry, std::string_view request_text) {
    TarnikString* request =
        tarnik_string_create(reinterpret_cast<uint8_t const*>(request_text.data()), request_text.size());
    TarnikAutoreleasePool* pool = tarnik_autorelease_pool_push();
    TarnikString* reply = tarnik_string_retain(entry(request));
    tarnik_autorelease_pool_pop(pool);
    std::string text(reinterpret_cast<char const*>(tarnik_string_bytes(reply)), tarnik_string_length(reply));
    tarnik_string_release(reply);
    tarnik_string_release(request);
    return text;
}

namespace {

template <class T, class ReadData>
Result<T> call_job(std::string_view entry_name, EntryPoint entry, Result<std::string> request_text,
                   ReadData&& read_data) {
    if (!request_text) return platform::fail("Failed to encode {} request JSON: {}", entry_name, request_text.error());
    std::string reply = call_entry_point(entry, *request_text);
    return read_envelope<T>(entry_name, reply, read_data);
}

Result<W2v2Word> read_w2v2_word(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return W2v2Word{.word = TRY(f.optional_string("word")),
                    .start = TRY(f.optional_number("start")),
                    .end = TRY(f.optional_number("end")),
                    .score = TRY(f.optional_number("score"))};
}

Result<W2v2Segment> read_w2v2_segment(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return W2v2Segment{.start = TRY(f.optional_number("start")),
                       .end = TRY(f.optional_number("end")),
                       .text = TRY(f.optional_string("text")),
                       .words = TRY(f.optional_list("words", read_w2v2_word))};
}

Result<DisfluencyBertWordPrediction> read_disfluency_word(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return DisfluencyBertWordPrediction{.text = TRY(f.string("text")), .label = TRY(f.string("label"))};
}

Result<DisfluencyBertSentencePrediction> read_disfluency_sentence(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return DisfluencyBertSentencePrediction{.words = TRY(f.list("words", read_disfluency_word))};
}

Result<SpeechTimestamp> read_speech_timestamp(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return SpeechTimestamp{.start = TRY(f.float32("start")), .end = TRY(f.float32("end"))};
}

}  // namespace

Result<WhisperResponse> read_whisper_response(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return WhisperResponse{.outputPath = TRY(f.optional_string("outputPath")),
                           .text = TRY(f.string("text")),
                           .segmentCount = TRY(f.unsigned_integer("segmentCount"))};
}

Result<F5TtsResponse> read_f5tts_response(Json const& value, std::string const& path) {
    // The record may also come as the array [outputPath, numSamples].
    if (value.is_array()) {
        if (value.size() != 2)
            return platform::fail("invalid length {} at `{}`, expected struct F5TtsResponse with 2 elements",
                                  value.size(), path);
        Json wrapped = {{"outputPath", value[0]}, {"numSamples", value[1]}};
        return read_f5tts_response(wrapped, path);
    }
    auto f = TRY(RecordReader::of(value, path));
    return F5TtsResponse{.outputPath = TRY(f.string("outputPath")), .numSamples = TRY(f.unsigned_integer("numSamples"))};
}

Result<ChatterboxResponse> read_chatterbox_response(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return ChatterboxResponse{.status = TRY(f.string("status")),
                              .outputPath = TRY(f.string("outputPath")),
                              .wavOutputPath = TRY(f.optional_string("wavOutputPath")),
                              .missingModelFiles = TRY(f.string_list("missingModelFiles"))};
}

Result<W2v2AlignResponse> read_w2v2_align_response(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return W2v2AlignResponse{.segments = TRY(f.optional_list("segments", read_w2v2_segment))};
}

Result<Gemma3Response> read_gemma3_response(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return Gemma3Response{.text = TRY(f.string("text"))};
}

Result<DisfluencyBertResponse> read_disfluency_bert_response(Json const& value, std::string const& path) {
    auto f = TRY(RecordReader::of(value, path));
    return DisfluencyBertResponse{.results = TRY(f.list("results", read_disfluency_sentence))};
}

Result<std::vector<SpeechTimestamp>> read_speech_timestamps(Json const& value, std::string const& path) {
    return RecordReader::read_list(value, path, read_speech_timestamp);
}

Result<std::string> write_request_json(WhisperRequest const& r) {
    RequestWriter w;
    w.string("jobId", r.jobId);
    w.string("input", r.input);
    w.string("output", r.output);
    w.string("model", r.model);
    w.float32("temperature", r.temperature);
    w.string("initialPrompt", r.initialPrompt);
    w.string("language", r.language);
    w.string("task", r.task);
    w.boolean("debugInfo", r.debugInfo);
    w.float64("hallucinationSilenceThreshold", r.hallucinationSilenceThreshold);
    w.boolean("wordTimestamps", r.wordTimestamps);
    w.int32("chunks", r.chunks);
    w.string("vadModel", r.vadModel);
    w.string("vadModelPath", r.vadModelPath);
    w.string("wav2vec2ModelDir", r.wav2vec2ModelDir);
    w.string("whisperAssetsDir", r.whisperAssetsDir);
    return w.finish();
}

Result<std::string> write_request_json(ParakeetRequest const& r) {
    RequestWriter w;
    w.string("jobId", r.jobId);
    w.string("input", r.input);
    w.string("output", r.output);
    w.string("model", r.model);
    w.string("language", r.language);
    w.string("task", r.task);
    w.boolean("debugInfo", r.debugInfo);
    w.boolean("wordTimestamps", r.wordTimestamps);
    w.int32("chunks", r.chunks);
    w.string("vadModel", r.vadModel);
    w.string("vadModelPath", r.vadModelPath);
    return w.finish();
}

Result<std::string> write_request_json(F5TtsRequest const& r) {
    RequestWriter w;
    w.string("inputText", r.inputText);
    w.string("refText", r.refText);
    w.string("refAudio", r.refAudio);
    w.string("outputPath", r.outputPath);
    w.string("modelDir", r.modelDir);
    w.string("vocosDir", r.vocosDir);
    w.string("f5AssetsDir", r.f5AssetsDir);
    return w.finish();
}

Result<std::string> write_request_json(ChatterboxRequest const& r) {
    RequestWriter w;
    w.string("inputText", r.inputText);
    w.string("refAudio", r.refAudio);
    w.string("refText", r.refText);
    w.string("outputPath", r.outputPath);
    w.string("wavOutput", r.wavOutput);
    w.string("modelDir", r.modelDir);
    w.string("s3TokenizerDir", r.s3TokenizerDir);
    return w.finish();
}

Result<std::string> write_request_json(W2v2AlignRequest const& r) {
    RequestWriter w;
    w.string("modelDir", r.modelDir);
    w.string("audio", r.audio);
    w.string("text", r.text);
    return w.finish();
}

Result<std::string> write_request_json(Gemma3Request const& r) {
    RequestWriter w;
    w.string("model", r.model);
    w.string("prompt", r.prompt);
    w.string("appendFile", r.appendFile);
    return w.finish();
}

Result<std::string> write_request_json(DisfluencyBertRequest const& r) {
    RequestWriter w;
    w.string("modelDir", r.modelDir);
    // The runtime matches keys exactly; this is its spelling of the package key.
    w.string("coreMLPackagePath", r.coreMLPackagePath);
    w.string_list("inputs", r.inputs);
    return w.finish();
}

Result<std::string> write_request_json(SileroVadRequest const& r) {
    RequestWriter w;
    w.string("input", r.input);
    w.string("modelPath", r.modelPath);
    w.float32("threshold", r.threshold);
    w.int32("minSpeechDurationMs", r.minSpeechDurationMs);
    w.float32("maxSpeechDurationS", r.maxSpeechDurationS);
    w.int32("minSilenceDurationMs", r.minSilenceDurationMs);
    w.int32("speechPadMs", r.speechPadMs);
    w.boolean("returnSeconds", r.returnSeconds);
    return w.finish();
}

Result<WhisperResponse> run_whisper(WhisperRequest const& request, EntryPoint entry) {
    return call_job<WhisperResponse>("tarnik_whisper_run", entry, write_request_json(request), read_whisper_response);
}

Result<ParakeetResponse> run_parakeet(ParakeetRequest const& request, EntryPoint entry) {
    return call_job<ParakeetResponse>("tarnik_parakeet_run", entry, write_request_json(request),
                                      read_whisper_response);
}

Result<F5TtsResponse> run_f5tts(F5TtsRequest const& request, EntryPoint entry) {
    return call_job<F5TtsResponse>("tarnik_f5tts_run", entry, write_request_json(request), read_f5tts_response);
}

Result<ChatterboxResponse> run_chatterbox(ChatterboxRequest const& request, EntryPoint entry) {
    return call_job<ChatterboxResponse>("tarnik_chatterbox_run", entry, write_request_json(request),
                                        read_chatterbox_response);
}

Result<W2v2AlignResponse> run_w2v2_align(W2v2AlignRequest const& request, EntryPoint entry) {
    return call_job<W2v2AlignResponse>("tarnik_w2v2_align_run", entry, write_request_json(request),
                                       read_w2v2_align_response);
}

Result<Gemma3Response> run_gemma3(Gemma3Request const& request, EntryPoint entry) {
    return call_job<Gemma3Response>("tarnik_gemma3_run", entry, write_request_json(request), read_gemma3_response);
}

Result<DisfluencyBertResponse> run_disfluency_bert(DisfluencyBertRequest const& request, EntryPoint entry) {
    return call_job<DisfluencyBertResponse>("tarnik_disfluency_bert_run", entry, write_request_json(request),
                                            read_disfluency_bert_response);
}

Result<std::vector<SpeechTimestamp>> run_silero_vad(SileroVadRequest const& request, EntryPoint entry) {
    return call_job<std::vector<SpeechTimestamp>>("tarnik_silero_vad_run", entry, write_request_json(request),
                                                  read_speech_timestamps);
}

}  // namespace fendra::tarnik_bridge
