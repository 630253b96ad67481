#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/bridge/envelope_reader.h"
#include "src/bridge/tarnik_bridge.h"
#include "src/bridge/tarnik_bridge_records.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/bridge/runners.h"

namespace fendra::tarnik_bridge {
namespace {

// A stand-in for the runtime at the C boundary: answers whatever text the test sets, and keeps
// one reference to the last request and reply so the test can see what the core released.
struct FakeRuntime {
    static inline std::string reply;
    static inline std::string last_request;
    static inline std::atomic<int> calls{0};
    static inline TarnikString* held_request = nullptr;
    static inline TarnikString* held_reply = nullptr;

    static TarnikString* entry(TarnikString* request) {
        ++calls;
        last_request.assign(reinterpret_cast<char const*>(tarnik_string_bytes(request)), tarnik_string_length(request));
        TarnikString* out = tarnik_string_create(reinterpret_cast<uint8_t const*>(reply.data()), reply.size());
        drop_held();
        held_request = tarnik_string_retain(request);
        held_reply = tarnik_string_retain(out);
        return tarnik_string_autorelease(out);
    }
    static void drop_held() {
        tarnik_string_release(held_request);
        tarnik_string_release(held_reply);
        held_request = held_reply = nullptr;
    }
    static void reset(std::string text) {
        drop_held();
        reply = std::move(text);
        last_request.clear();
        calls = 0;
    }
};

class TarnikBridgeCall : public ::testing::Test {
protected:
    void SetUp() override { FakeRuntime::reset(""); }
    void TearDown() override { FakeRuntime::drop_held(); }
};

TEST_F(TarnikBridgeCall, ReleasesBothObjectsAfterReading) {
    FakeRuntime::reset(R"({"data":{"text":"hi"},"ok":true})");
    auto r = run_gemma3(Gemma3Request{.model = "/m"}, FakeRuntime::entry);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "hi");
    // Only the fake's own holds remain: the core released its request and its reply.
    EXPECT_EQ(tarnik_string_retain_count(FakeRuntime::held_request), 1u);
    EXPECT_EQ(tarnik_string_retain_count(FakeRuntime::held_reply), 1u);
    EXPECT_EQ(FakeRuntime::last_request, R"({"model":"/m","prompt":null,"appendFile":null})");
}

TEST_F(TarnikBridgeCall, RequestThatCannotBeWrittenNeverReachesTheRuntime) {
    auto r = run_gemma3(Gemma3Request{.model = "/m", .prompt = std::string("bad \xC3")}, FakeRuntime::entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to encode tarnik_gemma3_run request JSON: incomplete UTF-8 string; last byte: 0xC3");
    EXPECT_EQ(FakeRuntime::calls, 0);
}

// Every reply case of the envelope, read for the Gemma 3 job (data {"text": ...}).
struct ReplyCase {
    char const* name;
    std::string reply;
    std::string expected;  // the text on success, else the error
    bool ok;
};

class EnvelopeReading : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(EnvelopeReading, Table) {
    auto const& c = GetParam();
    auto r = read_envelope<Gemma3Response>("tarnik_gemma3_run", c.reply);
    if (c.ok) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->text, c.expected);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
    }
}

std::string parse_failure(std::string const& message, std::string const& preview) {
    return "Failed to parse tarnik-bridge response for tarnik_gemma3_run: " + message + ". response_preview=" + preview;
}

INSTANTIATE_TEST_SUITE_P(
    All, EnvelopeReading,
    ::testing::Values(
        ReplyCase{"success", R"({"data":{"text":"t"},"ok":true})", "t", true},
        ReplyCase{"keys_in_any_order_and_unknown_keys", R"( {"ok":true,"extra":[1,{"a":2}],"data":{"x":1,"text":"t"}} )"
                  "\r\n\t",
                  "t", true},
        ReplyCase{"error_beside_ok_true_is_ignored",
                  R"({"data":{"text":"t"},"error":{"code":"c","message":"m"},"ok":true})", "t", true},
        ReplyCase{"ok_true_data_null", R"({"data":null,"ok":true})",
                  "tarnik-bridge tarnik_gemma3_run returned ok=true without data", false},
        ReplyCase{"ok_true_without_data", R"({"ok":true})",
                  "tarnik-bridge tarnik_gemma3_run returned ok=true without data", false},
        ReplyCase{"failure_with_code", R"({"error":{"code":"gemma3_run_failed","message":"no model"},"ok":false})",
                  "tarnik-bridge tarnik_gemma3_run failed (code=gemma3_run_failed): no model", false},
        ReplyCase{"failure_without_code", R"({"error":{"message":"no model"},"ok":false})",
                  "tarnik-bridge tarnik_gemma3_run failed (code=unknown): no model", false},
        ReplyCase{"failure_with_null_code", R"({"error":{"code":null,"message":"no model"},"ok":false})",
                  "tarnik-bridge tarnik_gemma3_run failed (code=unknown): no model", false},
        ReplyCase{"failure_without_error", R"({"ok":false})",
                  "tarnik-bridge tarnik_gemma3_run failed (code=unknown): Unknown tarnik-bridge error", false},
        ReplyCase{"failure_with_data_read_and_ignored", R"({"data":{"text":"t"},"ok":false})",
                  "tarnik-bridge tarnik_gemma3_run failed (code=unknown): Unknown tarnik-bridge error", false},
        ReplyCase{"encode_failed_fallback",
                  R"({"ok":false,"error":{"message":"failed to encode tarnik-bridge response","code":"encode_failed"}})",
                  "tarnik-bridge tarnik_gemma3_run failed (code=encode_failed): failed to encode tarnik-bridge response",
                  false},
        ReplyCase{"empty_reply", "",
                  parse_failure("syntax error while parsing value - unexpected end of input; expected '[', '{', or "
                                "a literal at line 1 column 0",
                                ""),
                  false},
        ReplyCase{"ok_missing", R"({"data":{"text":"t"}})",
                  parse_failure("missing field `ok` at line 1 column 21", R"({"data":{"text":"t"}})"), false},
        ReplyCase{"ok_not_boolean", R"({"ok":"true"})",
                  parse_failure("invalid type: string \"true\", expected a boolean at line 1 column 12", R"({"ok":"true"})"),
                  false},
        ReplyCase{"trailing_characters", R"({"ok":false} x)",
                  parse_failure("trailing characters at line 1 column 14",
                                R"({"ok":false} x)"),
                  false},
        ReplyCase{"duplicate_key", R"({"ok":true,"ok":false})",
                  parse_failure("duplicate field `ok` at line 1 column 15", R"({"ok":true,"ok":false})"), false},
        ReplyCase{"duplicate_key_inside_data", R"({"data":{"text":"a","text":"b"},"ok":true})",
                  parse_failure("duplicate field `text` at line 1 column 26", R"({"data":{"text":"a","text":"b"},"ok":true})"), false},
        ReplyCase{"data_of_wrong_shape", R"({"data":{"text":3},"ok":true})",
                  parse_failure("invalid type: integer `3`, expected a string at line 1 column 17",
                                R"({"data":{"text":3},"ok":true})"),
                  false},
        ReplyCase{"data_missing_field", R"({"data":{},"ok":true})",
                  parse_failure("missing field `text` at line 1 column 10", R"({"data":{},"ok":true})"), false},
        ReplyCase{"error_of_wrong_shape", R"({"error":"boom","ok":false})",
                  parse_failure("invalid type: string \"boom\", expected struct TarnikError at line 1 column 15",
                                R"({"error":"boom","ok":false})"),
                  false},
        ReplyCase{"error_without_message", R"({"error":{"code":"c"},"ok":false})",
                  parse_failure("missing field `message` at line 1 column 21", R"({"error":{"code":"c"},"ok":false})"), false},
        ReplyCase{"not_an_object", "[true]",
                  parse_failure("invalid type: sequence, expected struct TarnikEnvelope at line 1 column 1", "[true]"), false}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(EnvelopeReading, PreviewIsTheFirst500CharactersNeverCutInsideOne) {
    // 499 ASCII characters, then a two-byte and a three-byte character: the preview keeps 500.
    std::string reply = std::string(499, 'x') + "\xC3\xA9" + "\xE2\x82\xAC" + "tail";
    auto r = read_envelope<Gemma3Response>("tarnik_gemma3_run", reply);
    ASSERT_FALSE(r);
    std::string preview = r.error().substr(r.error().find("response_preview=") + 17);
    EXPECT_EQ(preview, std::string(499, 'x') + "\xC3\xA9");
    // Bytes that are not UTF-8 count as one character each and show as U+FFFD.
    EXPECT_EQ(utf8_prefix("a\xFF" "b", 2), "a\xEF\xBF\xBD");
    EXPECT_EQ(utf8_prefix("short", 500), "short");
}

TEST(EnvelopeReading, SileroEmptyListIsSuccess) {
    auto r = read_envelope<std::vector<SpeechTimestamp>>("tarnik_silero_vad_run", R"({"data":[],"ok":true})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
}

// Each job's result reader, over what the runtime writes and what it must refuse.
TEST(ResultReaders, ReadTheirRecords) {
    auto read = []<class T>(T const*, std::string_view text) { return platform::json::read_text<T>(text); };
    auto whisper = read(static_cast<WhisperResponse const*>(nullptr), R"({"outputPath":null,"segmentCount":2,"segments":[{"x":1}],"text":"a"})");
    ASSERT_TRUE(whisper) << whisper.error();
    EXPECT_FALSE(whisper->outputPath);
    EXPECT_EQ(whisper->segmentCount, 2u);
    EXPECT_EQ(read(static_cast<WhisperResponse const*>(nullptr), R"({"segmentCount":-1,"text":"a"})").error(),
              "invalid value: integer `-1`, expected u64 at line 1 column 18");
    EXPECT_EQ(read(static_cast<WhisperResponse const*>(nullptr), R"({"segmentCount":1.5,"text":"a"})").error(),
              "invalid type: floating point `1.5`, expected u64 at line 1 column 19");

    auto f5 = read(static_cast<F5TtsResponse const*>(nullptr), R"(["/o.wav",24000])");
    ASSERT_TRUE(f5) << f5.error();
    EXPECT_EQ(f5->outputPath, "/o.wav");
    EXPECT_EQ(f5->numSamples, 24000u);
    EXPECT_EQ(read(static_cast<F5TtsResponse const*>(nullptr), R"(["/o.wav"])").error(),
              "invalid length 1, expected struct F5TtsResponse with 2 elements at line 1 column 10");

    auto chatterbox = read(static_cast<ChatterboxResponse const*>(nullptr), R"({"missingModelFiles":["ve.safetensors"],"outputPath":"/r.json","status":"missing_model_files"})");
    ASSERT_TRUE(chatterbox) << chatterbox.error();
    EXPECT_EQ(chatterbox->missingModelFiles, std::vector<std::string>{"ve.safetensors"});
    EXPECT_EQ(read(static_cast<ChatterboxResponse const*>(nullptr), R"({"outputPath":"/r","status":"ok"})").error(),
              "missing field `missingModelFiles` at line 1 column 33");

    auto align = read(static_cast<W2v2AlignResponse const*>(nullptr),
                      R"({"audioPath":"/a","segments":[{"start":0.5,"words":[{"word":"hi","score":null}]},{}]})");
    ASSERT_TRUE(align) << align.error();
    ASSERT_EQ(align->segments->size(), 2u);
    EXPECT_EQ((*align->segments)[0].start, 0.5);
    EXPECT_FALSE((*(*align->segments)[0].words)[0].score);
    EXPECT_FALSE((*align->segments)[1].words);
    EXPECT_FALSE(read(static_cast<W2v2AlignResponse const*>(nullptr), R"({"segments":null})")->segments);

    EXPECT_EQ(read(static_cast<DisfluencyBertResponse const*>(nullptr), R"({"results":[{"words":[{"text":"uh"}]}]})").error(),
              "missing field `label` at line 1 column 35");
    EXPECT_EQ(read(static_cast<std::vector<SpeechTimestamp> const*>(nullptr), R"([{"start":1}])").error(), "missing field `end` at line 1 column 12");
    auto spans = read(static_cast<std::vector<SpeechTimestamp> const*>(nullptr), R"([{"start":0.1,"end":16000}])");
    ASSERT_TRUE(spans) << spans.error();
    EXPECT_EQ((*spans)[0].start, 0.1f);
    EXPECT_EQ((*spans)[0].end, 16000.0f);
}

// The request texts, byte for byte: every key in order, null for no value.
struct WriterCase {
    char const* name;
    Result<std::string> text;
    std::string expected;
};

class RequestWriting : public ::testing::TestWithParam<WriterCase> {};

TEST_P(RequestWriting, ExactBytes) {
    auto const& c = GetParam();
    ASSERT_TRUE(c.text) << c.text.error();
    EXPECT_EQ(*c.text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, RequestWriting,
    ::testing::Values(
        WriterCase{"whisper_full",
                   write_request_json(WhisperRequest{.jobId = "whisper-progress-7",
                                                     .input = "/p/a.wav",
                                                     .output = "/p/t.json",
                                                     .model = "/m/whisper",
                                                     .temperature = 0.1f,
                                                     .initialPrompt = "Say \"hi\"\n",
                                                     .language = "en",
                                                     .task = "transcribe",
                                                     .debugInfo = true,
                                                     .hallucinationSilenceThreshold = 2.5,
                                                     .wordTimestamps = true,
                                                     .chunks = -3,
                                                     .vadModel = "silero",
                                                     .vadModelPath = "/m/vad.mlpackage",
                                                     .wav2vec2ModelDir = "/m/w2v2",
                                                     .whisperAssetsDir = "/m/assets"}),
                   R"({"jobId":"whisper-progress-7","input":"/p/a.wav","output":"/p/t.json","model":"/m/whisper",)"
                   R"("temperature":0.1,"initialPrompt":"Say \"hi\"\n","language":"en","task":"transcribe",)"
                   R"("debugInfo":true,"hallucinationSilenceThreshold":2.5,"wordTimestamps":true,"chunks":-3,)"
                   R"("vadModel":"silero","vadModelPath":"/m/vad.mlpackage","wav2vec2ModelDir":"/m/w2v2",)"
                   R"("whisperAssetsDir":"/m/assets"})"},
        WriterCase{"whisper_empty",
                   write_request_json(WhisperRequest{.input = "a.wav",
                                                     .model = "m",
                                                     .temperature = std::numeric_limits<float>::quiet_NaN(),
                                                     .hallucinationSilenceThreshold = INFINITY}),
                   R"({"jobId":null,"input":"a.wav","output":null,"model":"m","temperature":null,)"
                   R"("initialPrompt":null,"language":null,"task":null,"debugInfo":false,)"
                   R"("hallucinationSilenceThreshold":null,"wordTimestamps":false,"chunks":null,"vadModel":null,)"
                   R"("vadModelPath":null,"wav2vec2ModelDir":null,"whisperAssetsDir":null})"},
        WriterCase{"parakeet",
                   write_request_json(ParakeetRequest{.input = "a.wav", .model = "m", .wordTimestamps = true, .chunks = 4}),
                   R"({"jobId":null,"input":"a.wav","output":null,"model":"m","language":null,"task":null,)"
                   R"("debugInfo":false,"wordTimestamps":true,"chunks":4,"vadModel":null,"vadModelPath":null})"},
        WriterCase{"f5tts",
                   write_request_json(F5TtsRequest{.inputText = "h\xC3\xA9llo",
                                                   .refAudio = "/r.wav",
                                                   .outputPath = "/o.wav",
                                                   .modelDir = "/m/f5",
                                                   .vocosDir = "/m/vocos"}),
                   "{\"inputText\":\"h\xC3\xA9llo\",\"refText\":null,\"refAudio\":\"/r.wav\",\"outputPath\":\"/o.wav\","
                   "\"modelDir\":\"/m/f5\",\"vocosDir\":\"/m/vocos\",\"f5AssetsDir\":null}"},
        WriterCase{"chatterbox",
                   write_request_json(ChatterboxRequest{.inputText = "Hi.",
                                                        .refAudio = "/r.wav",
                                                        .outputPath = "/o.json",
                                                        .modelDir = "/m/cb",
                                                        .s3TokenizerDir = "/m/s3"}),
                   R"({"inputText":"Hi.","refAudio":"/r.wav","refText":null,"outputPath":"/o.json",)"
                   R"("wavOutput":null,"modelDir":"/m/cb","s3TokenizerDir":"/m/s3"})"},
        WriterCase{"w2v2_align",
                   write_request_json(W2v2AlignRequest{.modelDir = "/m/w", .audio = "/a.wav", .text = "tab\there"}),
                   R"({"modelDir":"/m/w","audio":"/a.wav","text":"tab\there"})"},
        WriterCase{"gemma3", write_request_json(Gemma3Request{.model = "/m/g", .appendFile = "/tmp/prompt-input.txt"}),
                   R"({"model":"/m/g","prompt":null,"appendFile":"/tmp/prompt-input.txt"})"},
        WriterCase{"disfluency_bert",
                   write_request_json(DisfluencyBertRequest{.modelDir = "/m/d", .inputs = {"uh hi", "so"}}),
                   R"({"modelDir":"/m/d","coreMLPackagePath":null,"inputs":["uh hi","so"]})"},
        WriterCase{"disfluency_bert_no_inputs", write_request_json(DisfluencyBertRequest{.modelDir = "/m/d"}),
                   R"({"modelDir":"/m/d","coreMLPackagePath":null,"inputs":[]})"},
        WriterCase{"silero_vad_full",
                   write_request_json(SileroVadRequest{.input = "/a.wav",
                                                       .modelPath = "/m/vad.mlpackage",
                                                       .threshold = 0.5f,
                                                       .minSpeechDurationMs = 250,
                                                       .maxSpeechDurationS = 1e20f,
                                                       .minSilenceDurationMs = 100,
                                                       .speechPadMs = 30,
                                                       .returnSeconds = false}),
                   R"({"input":"/a.wav","modelPath":"/m/vad.mlpackage","threshold":0.5,"minSpeechDurationMs":250,)"
                   R"("maxSpeechDurationS":1e+20,"minSilenceDurationMs":100,"speechPadMs":30,"returnSeconds":false})"},
        WriterCase{"silero_vad_empty",
                   write_request_json(SileroVadRequest{.input = "/a.wav",
                                                       .modelPath = "/m/vad.mlpackage",
                                                       .threshold = -std::numeric_limits<float>::infinity()}),
                   R"({"input":"/a.wav","modelPath":"/m/vad.mlpackage","threshold":null,"minSpeechDurationMs":null,)"
                   R"("maxSpeechDurationS":null,"minSilenceDurationMs":null,"speechPadMs":null,"returnSeconds":null})"}),
    [](auto const& i) { return std::string(i.param.name); });

// Through the real runtime: its stand-in runners answer each job's not-loadable error, carrying
// each job's code to the caller.
TEST(TarnikBridgeRuntime, EveryJobReportsItsCodeThroughTheBridge) {
    // Jobs whose engine exists answer through their stand-in here (the Whisper engine checks the
    // input file first; the stand-ins answer for the model).
    tarnik::bridge::ScopedRunner<tarnik::bridge::WhisperJob> whisper_standin{
        tarnik::bridge::make_unloadable_model_runner<tarnik::bridge::WhisperJob>()};
    tarnik::bridge::ScopedRunner<tarnik::bridge::ParakeetJob> parakeet_standin{
        tarnik::bridge::make_unloadable_model_runner<tarnik::bridge::ParakeetJob>()};
    tarnik::bridge::ScopedRunner<tarnik::bridge::DisfluencyBertJob> tagger{
        tarnik::bridge::make_unloadable_model_runner<tarnik::bridge::DisfluencyBertJob>()};
    tarnik::bridge::ScopedRunner<tarnik::bridge::SileroVadJob> vad{
        tarnik::bridge::make_unloadable_model_runner<tarnik::bridge::SileroVadJob>()};
    std::string missing = "/nonexistent-fendra-model-dir";
    auto expect = [&](auto const& result, std::string const& entry, std::string const& code,
                      std::string const& message) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), fmt::format("tarnik-bridge {} failed (code={}): {}", entry, code, message));
    };
    std::string model_path = "Model path must be an existing directory: " + missing;
    std::string model_dir = "Model directory does not exist: " + missing;
    expect(run_whisper({.input = "a.wav", .model = missing}), "tarnik_whisper_run", "whisper_run_failed", model_path);
    expect(run_parakeet({.input = "a.wav", .model = missing}), "tarnik_parakeet_run", "parakeet_run_failed",
           model_path);
    expect(run_f5tts({.inputText = "a", .outputPath = "o", .modelDir = missing, .vocosDir = "v"}), "tarnik_f5tts_run",
           "f5tts_run_failed", model_dir);
    expect(run_chatterbox(
               {.inputText = "a", .refAudio = "r", .outputPath = "o", .modelDir = missing, .s3TokenizerDir = "s"}),
           "tarnik_chatterbox_run", "chatterbox_run_failed", model_dir);
    expect(run_w2v2_align({.modelDir = missing, .audio = "a", .text = "t"}), "tarnik_w2v2_align_run",
           "w2v2_align_run_failed", model_dir);
    expect(run_gemma3({.model = missing}), "tarnik_gemma3_run", "gemma3_run_failed", model_path);
    expect(run_disfluency_bert({.modelDir = missing, .inputs = {"a"}}), "tarnik_disfluency_bert_run",
           "disfluency_bert_run_failed", model_path);
    expect(run_silero_vad({.input = "a", .modelPath = missing}), "tarnik_silero_vad_run", "silero_vad_run_failed",
           "Silero VAD model path must be an existing .mlpackage directory: " + missing);
}

template <class Job, class Fn>
class LambdaRunner final : public tarnik::bridge::JobRunner<Job> {
public:
    explicit LambdaRunner(Fn fn) : m_fn(std::move(fn)) {}
    platform::Result<typename Job::Response> run(typename Job::Request const& r) override { return m_fn(r); }

private:
    Fn m_fn;
};

template <class Job, class Fn>
tarnik::bridge::ScopedRunner<Job> install(Fn fn) {
    return tarnik::bridge::ScopedRunner<Job>(std::make_shared<LambdaRunner<Job, Fn>>(std::move(fn)));
}

TEST(TarnikBridgeRuntime, ResultsAndEncodeFailureCrossTheBridge) {
    using namespace tarnik::bridge;
    auto s = install<SileroVadJob>([](TarnikSileroVadRequest const& r) -> platform::Result<TarnikSileroVadResponse> {
        if (r.threshold) return make_error("threshold should have been null");
        return TarnikSileroVadResponse{{0.25f, 1.5f}};
    });
    auto spans = run_silero_vad({.input = "a", .modelPath = "m", .threshold = NAN});
    ASSERT_TRUE(spans) << spans.error();
    ASSERT_EQ(spans->size(), 1u);
    EXPECT_EQ((*spans)[0].start, 0.25f);
    EXPECT_EQ((*spans)[0].end, 1.5f);

    auto g = install<Gemma3Job>([](TarnikGemma3Request const&) -> platform::Result<TarnikGemma3Response> {
        return TarnikGemma3Response{"\xFF"};
    });
    auto text = run_gemma3({.model = "m"});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(),
              "tarnik-bridge tarnik_gemma3_run failed (code=encode_failed): failed to encode tarnik-bridge response");
}

TEST(TarnikBridgeRuntime, TwoThreadsCallAtOnce) {
    using namespace tarnik::bridge;
    std::latch both_inside(2);
    auto g = install<Gemma3Job>([&](TarnikGemma3Request const& r) -> platform::Result<TarnikGemma3Response> {
        both_inside.arrive_and_wait();
        if (*r.prompt == "fail") return make_error("asked to fail");
        return TarnikGemma3Response{"answer to " + *r.prompt};
    });
    platform::Result<Gemma3Response> first = platform::fail("not run"), second = platform::fail("not run");
    std::thread t1([&] { first = run_gemma3({.model = "m", .prompt = "one"}); });
    std::thread t2([&] { second = run_gemma3({.model = "m", .prompt = "fail"}); });
    t1.join();
    t2.join();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->text, "answer to one");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "tarnik-bridge tarnik_gemma3_run failed (code=gemma3_run_failed): asked to fail");
}

}  // namespace
}  // namespace fendra::tarnik_bridge
