#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tarnik/bridge/build_info.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/bridge/runners.h"
#include "tarnik/bridge/tarnik_bridge.h"

namespace tarnik::bridge {
namespace {

namespace fs = std::filesystem;

// Calls an entry point the way the core does and returns the reply text.
std::string call(TarnikString* (*entry)(TarnikString*), std::string_view request) {
    TarnikString* req = make_string_object(request);
    TarnikAutoreleasePool* pool = tarnik_autorelease_pool_push();
    TarnikString* reply = tarnik_string_retain(entry(req));
    tarnik_autorelease_pool_pop(pool);
    std::string text(string_object_text(reply));
    tarnik_string_release(reply);
    tarnik_string_release(req);
    return text;
}

template <class Job, class Fn>
class LambdaRunner final : public JobRunner<Job> {
public:
    explicit LambdaRunner(Fn fn) : m_fn(std::move(fn)) {}
    Result<typename Job::Response> run(typename Job::Request const& r) override { return m_fn(r); }

private:
    Fn m_fn;
};

template <class Job, class Fn>
ScopedRunner<Job> install(Fn fn) {
    return ScopedRunner<Job>(std::make_shared<LambdaRunner<Job, Fn>>(std::move(fn)));
}

class TempDir {
public:
    TempDir() {
        m_path = fs::temp_directory_path() /
                 fmt::format("tarnik-bridge-{}-{}", ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(TarnikString, CopiesBytesAndCountsReferences) {
    std::string source = "h\xC3\xA9llo";
    TarnikString* s = make_string_object(source);
    source[0] = 'X';
    EXPECT_EQ(string_object_text(s), "h\xC3\xA9llo");
    EXPECT_EQ(tarnik_string_retain_count(s), 1u);
    EXPECT_EQ(tarnik_string_retain(s), s);
    EXPECT_EQ(tarnik_string_retain_count(s), 2u);
    tarnik_string_release(s);
    EXPECT_EQ(tarnik_string_retain_count(s), 1u);
    tarnik_string_release(s);
    tarnik_string_release(nullptr);
    EXPECT_EQ(tarnik_string_retain(nullptr), nullptr);
    EXPECT_EQ(tarnik_string_length(nullptr), 0u);
}

TEST(TarnikString, PoolsNestAndReleaseOnPop) {
    TarnikString* a = make_string_object("a");
    TarnikString* b = make_string_object("b");
    tarnik_string_retain(a);
    tarnik_string_retain(b);
    TarnikAutoreleasePool* outer = tarnik_autorelease_pool_push();
    tarnik_string_autorelease(a);
    TarnikAutoreleasePool* inner = tarnik_autorelease_pool_push();
    tarnik_string_autorelease(b);
    // Popping the outer pool closes the inner one too.
    tarnik_autorelease_pool_pop(outer);
    EXPECT_EQ(tarnik_string_retain_count(a), 1u);
    EXPECT_EQ(tarnik_string_retain_count(b), 1u);
    // A pool no longer open is ignored, and so is a token that never was one.
    tarnik_autorelease_pool_pop(inner);
    tarnik_autorelease_pool_pop(nullptr);
    EXPECT_EQ(tarnik_string_retain_count(a), 1u);
    tarnik_string_release(a);
    tarnik_string_release(b);
}

TEST(TarnikString, ObjectsAutoreleasedWithoutPoolGoWhenTheThreadEnds) {
    TarnikString* s = make_string_object("x");
    tarnik_string_retain(s);
    std::thread([s] { tarnik_string_autorelease(s); }).join();
    EXPECT_EQ(tarnik_string_retain_count(s), 1u);
    tarnik_string_release(s);
}

TEST(TarnikString, EntryPointGivesBackItsHoldOnTheRequest) {
    TarnikString* req = make_string_object("{}");
    TarnikAutoreleasePool* pool = tarnik_autorelease_pool_push();
    TarnikString* reply = tarnik_gemma3_run(req);
    EXPECT_EQ(tarnik_string_retain_count(req), 1u);
    EXPECT_EQ(tarnik_string_retain_count(reply), 1u);  // held by the pool alone
    tarnik_string_retain(reply);
    tarnik_autorelease_pool_pop(pool);
    EXPECT_EQ(tarnik_string_retain_count(reply), 1u);
    tarnik_string_release(reply);
    tarnik_string_release(req);
}

TEST(TarnikBuild, Info) {
    EXPECT_STREQ(TarnikBuildInfo::backend, "tarnik");
    EXPECT_STREQ(TarnikBuildInfo::revision, "0.1.5");
    EXPECT_STREQ(tarnik_build_backend(), "tarnik");
    EXPECT_STREQ(tarnik_build_revision(), "0.1.5");
}

// Every job's failure carries its own code, with the runner's message unchanged.
struct CodeCase {
    char const* name;
    TarnikString* (*entry)(TarnikString*);
    char const* request;
    char const* code;
};

class FailureCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(FailureCodes, RunnerErrorBecomesTheJobsCode) {
    auto const& c = GetParam();
    auto w = install<WhisperJob>([](auto const&) -> Result<TarnikWhisperResponse> { return make_error("boom"); });
    auto p = install<ParakeetJob>([](auto const&) -> Result<TarnikParakeetResponse> { return make_error("boom"); });
    auto f = install<F5TtsJob>([](auto const&) -> Result<TarnikF5Response> { return make_error("boom"); });
    auto ch = install<ChatterboxJob>([](auto const&) -> Result<TarnikChatterboxResponse> { return make_error("boom"); });
    auto a = install<W2V2AlignJob>([](auto const&) -> Result<TarnikW2V2AlignResponse> { return make_error("boom"); });
    auto g = install<Gemma3Job>([](auto const&) -> Result<TarnikGemma3Response> { return make_error("boom"); });
    auto d = install<DisfluencyBertJob>(
        [](auto const&) -> Result<TarnikDisfluencyBertResponse> { return make_error("boom"); });
    auto s = install<SileroVadJob>([](auto const&) -> Result<TarnikSileroVadResponse> { return make_error("boom"); });
    EXPECT_EQ(call(c.entry, c.request),
              fmt::format(R"({{"error":{{"code":"{}","message":"boom"}},"ok":false}})", c.code));
    // A request that cannot be decoded fails with the same code.
    EXPECT_EQ(call(c.entry, "not json").find(fmt::format(R"({{"error":{{"code":"{}","message":"request is not valid JSON: )", c.code)), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    All, FailureCodes,
    ::testing::Values(
        CodeCase{"whisper", tarnik_whisper_run, R"({"input":"a.wav","model":"m"})", "whisper_run_failed"},
        CodeCase{"parakeet", tarnik_parakeet_run, R"({"input":"a.wav","model":"m"})", "parakeet_run_failed"},
        CodeCase{"f5tts", tarnik_f5tts_run, R"({"inputText":"hi","outputPath":"o","modelDir":"m","vocosDir":"v"})",
                 "f5tts_run_failed"},
        CodeCase{"chatterbox", tarnik_chatterbox_run,
                 R"({"inputText":"hi","refAudio":"r","outputPath":"o","modelDir":"m","s3TokenizerDir":"s"})",
                 "chatterbox_run_failed"},
        CodeCase{"w2v2_align", tarnik_w2v2_align_run, R"({"modelDir":"m","audio":"a.wav"})",
                 "w2v2_align_run_failed"},
        CodeCase{"gemma3", tarnik_gemma3_run, R"({"model":"m"})", "gemma3_run_failed"},
        CodeCase{"disfluency_bert", tarnik_disfluency_bert_run, R"({"modelDir":"m","inputs":["a"]})",
                 "disfluency_bert_run_failed"},
        CodeCase{"silero_vad", tarnik_silero_vad_run, R"({"input":"a.wav","modelPath":"m"})",
                 "silero_vad_run_failed"}),
    [](auto const& i) { return std::string(i.param.name); });

// Requests the runtime cannot decode, and what it says about each.
struct DecodeCase {
    char const* name;
    char const* request;
    char const* message;
};

class RequestDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RequestDecoding, FailsWithTheDecodersMessage) {
    auto const& c = GetParam();
    Json reply = Json::parse(call(tarnik_gemma3_run, c.request));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"]["code"], "gemma3_run_failed");
    EXPECT_EQ(reply["error"]["message"], c.message);
}

INSTANTIATE_TEST_SUITE_P(
    All, RequestDecoding,
    ::testing::Values(
        DecodeCase{"empty", "",
                   "request is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - "
                   "unexpected end of input; expected '[', '{', or a literal"},
        DecodeCase{"trailing_characters", R"({"model":"m"} x)",
                   "request is not valid JSON: parse error at line 1, column 15: syntax error while parsing value - "
                   "invalid literal; last read: '\"m\"} x'; expected end of input"},
        DecodeCase{"not_an_object", "[1]", "request must be a JSON object, not an array"},
        DecodeCase{"missing_required", R"({"prompt":"p"})", "missing required key `model`"},
        DecodeCase{"null_required", R"({"model":null})", "missing required key `model`"},
        DecodeCase{"key_case_differs", R"({"Model":"m"})", "missing required key `model`"},
        DecodeCase{"wrong_type", R"({"model":"m","maxTokens":"12"})", "`maxTokens` must be an integer, not a string"},
        DecodeCase{"fraction_for_integer", R"({"model":"m","maxTokens":1.5})",
                   "`maxTokens` must be a whole number, not 1.5"},
        DecodeCase{"float_out_of_range", R"({"model":"m","temp":1e300})",
                   "`temp` does not fit a 32-bit float: 1e+300"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(RequestDecoding, NullOptionalReadsAsAbsentAndUnknownKeysAreIgnored) {
    std::optional<TarnikGemma3Request> seen;
    auto g = install<Gemma3Job>([&](TarnikGemma3Request const& r) -> Result<TarnikGemma3Response> {
        seen = r;
        return TarnikGemma3Response{"ok"};
    });
    EXPECT_EQ(call(tarnik_gemma3_run, R"({"model":"m","prompt":null,"maxTokens":2.0,"extra":{"a":[1]}})"),
              R"({"data":{"text":"ok"},"ok":true})");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->model, "m");
    EXPECT_FALSE(seen->prompt);
    EXPECT_EQ(seen->maxTokens, 2);
}

TEST(RequestDecoding, NestedRecordsNameTheirPath) {
    Json reply = Json::parse(call(tarnik_w2v2_align_run,
                                  R"({"modelDir":"m","audio":"a","segments":[{"start":0,"end":1,"text":"a"},{"start":0,"text":"b"}]})"));
    EXPECT_EQ(reply["error"]["message"], "missing required key `segments[1].end`");
    reply = Json::parse(call(tarnik_disfluency_bert_run, R"({"modelDir":"m","inputs":["a",3]})"));
    EXPECT_EQ(reply["error"]["message"], "`inputs[1]` must be a string, not a number");
}

TEST(ReplyEncoding, SuccessHasSortedKeysAndNoNullMembers) {
    auto w = install<WhisperJob>([](TarnikWhisperRequest const&) -> Result<TarnikWhisperResponse> {
        TarnikWhisperResponse r;
        r.text = "hi there";
        r.segmentCount = 1;
        r.segments.push_back(WhisperSegment{0.5, 1.25, "hi there", {50364, 42}, std::vector<WhisperWord>{{"hi", 0.5, 0.75, std::nullopt}}});
        return r;
    });
    EXPECT_EQ(call(tarnik_whisper_run, R"({"input":"a","model":"m"})"),
              R"({"data":{"segmentCount":1,"segments":[{"end":1.25,"start":0.5,"text":"hi there","tokens":[50364,42],)"
              R"("words":[{"end":0.75,"start":0.5,"word":"hi"}]}],"text":"hi there"},"ok":true})");
}

TEST(ReplyEncoding, NonFiniteNumbersAreLeftOutAndTheJobStillSucceeds) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    auto w = install<WhisperJob>([nan](TarnikWhisperRequest const&) -> Result<TarnikWhisperResponse> {
        TarnikWhisperResponse r;
        r.outputPath = "/t.json";
        r.text = "a";
        r.segmentCount = 1;
        r.segments.push_back(WhisperSegment{0, INFINITY, "a", {}, std::vector<WhisperWord>{{"a", 0, 1, nan}}});
        return r;
    });
    EXPECT_EQ(call(tarnik_whisper_run, R"({"input":"a","model":"m"})"),
              R"({"data":{"outputPath":"/t.json","segmentCount":1,"segments":[{"start":0.0,"text":"a","tokens":[],)"
              R"("words":[{"end":1.0,"start":0.0,"word":"a"}]}],"text":"a"},"ok":true})");
    auto s = install<SileroVadJob>([](TarnikSileroVadRequest const&) -> Result<TarnikSileroVadResponse> {
        return TarnikSileroVadResponse{{0.5f, 1.5f}, {NAN, 2.0f}, {2.5f, 3.0f}};
    });
    EXPECT_EQ(call(tarnik_silero_vad_run, R"({"input":"a","modelPath":"m"})"),
              R"({"data":[{"end":1.5,"start":0.5},{"end":3.0,"start":2.5}],"ok":true})");
}

TEST(ReplyEncoding, EmptySileroListIsASuccess) {
    auto s = install<SileroVadJob>(
        [](TarnikSileroVadRequest const&) -> Result<TarnikSileroVadResponse> { return TarnikSileroVadResponse{}; });
    EXPECT_EQ(call(tarnik_silero_vad_run, R"({"input":"a","modelPath":"m"})"), R"({"data":[],"ok":true})");
}

TEST(ReplyEncoding, DataThatIsNotUtf8GivesTheFixedFallback) {
    auto g = install<Gemma3Job>(
        [](TarnikGemma3Request const&) -> Result<TarnikGemma3Response> { return TarnikGemma3Response{"bad \xFF byte"}; });
    EXPECT_EQ(call(tarnik_gemma3_run, R"({"model":"m"})"),
              R"({"ok":false,"error":{"message":"failed to encode tarnik-bridge response","code":"encode_failed"}})");
}

TEST(ReplyEncoding, ThrownExceptionIsTheJobsFailure) {
    auto g = install<Gemma3Job>([](TarnikGemma3Request const&) -> Result<TarnikGemma3Response> {
        throw std::runtime_error("tensor shape mismatch");
    });
    EXPECT_EQ(call(tarnik_gemma3_run, R"({"model":"m"})"),
              R"({"error":{"code":"gemma3_run_failed","message":"tensor shape mismatch"},"ok":false})");
}

TEST(ReplyEncoding, TwoThreadsCallAtOnce) {
    // Both calls must be inside the runner together: each waits for the other before answering.
    std::latch both_inside(2);
    auto g = install<Gemma3Job>([&](TarnikGemma3Request const& r) -> Result<TarnikGemma3Response> {
        both_inside.arrive_and_wait();
        return TarnikGemma3Response{"echo " + r.prompt.value_or("")};
    });
    std::string first, second;
    std::thread t1([&] { first = call(tarnik_gemma3_run, R"({"model":"m","prompt":"one"})"); });
    std::thread t2([&] { second = call(tarnik_gemma3_run, R"({"model":"m","prompt":"two"})"); });
    t1.join();
    t2.join();
    EXPECT_EQ(first, R"({"data":{"text":"echo one"},"ok":true})");
    EXPECT_EQ(second, R"({"data":{"text":"echo two"},"ok":true})");
}

// The stand-ins of every job over whatever engines the runtime has installed, for the tests
// of the stand-ins' own answers.
struct StandinRunners {
    ScopedRunner<WhisperJob> whisper{make_unloadable_model_runner<WhisperJob>()};
    ScopedRunner<ParakeetJob> parakeet{make_unloadable_model_runner<ParakeetJob>()};
    ScopedRunner<F5TtsJob> f5tts{make_unloadable_model_runner<F5TtsJob>()};
    ScopedRunner<ChatterboxJob> chatterbox{make_unloadable_model_runner<ChatterboxJob>()};
    ScopedRunner<W2V2AlignJob> align{make_unloadable_model_runner<W2V2AlignJob>()};
    ScopedRunner<Gemma3Job> gemma3{make_unloadable_model_runner<Gemma3Job>()};
    ScopedRunner<DisfluencyBertJob> disfluency{make_unloadable_model_runner<DisfluencyBertJob>()};
    ScopedRunner<SileroVadJob> silero{make_unloadable_model_runner<SileroVadJob>()};
};

// A runner that answers one fixed Gemma 3 text, to see which runner a call reaches.
class FixedGemmaRunner final : public Gemma3Runner {
public:
    explicit FixedGemmaRunner(std::string text) : m_text(std::move(text)) {}
    Result<TarnikGemma3Response> run(TarnikGemma3Request const&) override {
        return TarnikGemma3Response{.text = m_text};
    }

private:
    std::string m_text;
};

// A caller's runner wins over the engine, the engine over the stand-in, and ending the caller's
// runner brings the engine back.
TEST(RunnerSlots, OverrideThenEngineThenStandin) {
    TempDir dir;
    std::string request = fmt::format(R"({{"model":"{}"}})", dir.path().string());
    auto message = [&] {
        return Json::parse(call(tarnik_gemma3_run, request))["error"]["message"].get<std::string>();
    };
    auto text = [&] { return Json::parse(call(tarnik_gemma3_run, request))["data"]["text"].get<std::string>(); };
    {
        ScopedRunner<Gemma3Job> standin(make_unloadable_model_runner<Gemma3Job>());
        EXPECT_EQ(message(), "No Gemma 3 engine is available in this runtime to load the model at: " +
                                 dir.path().string());
    }
    auto engine_before = RunnerSlot<Gemma3Job>::current();
    RunnerSlot<Gemma3Job>::install_engine(std::make_shared<FixedGemmaRunner>("engine"));
    EXPECT_EQ(text(), "engine");
    {
        ScopedRunner<Gemma3Job> override(std::make_shared<FixedGemmaRunner>("override"));
        EXPECT_EQ(text(), "override");
    }
    EXPECT_EQ(text(), "engine");
    RunnerSlot<Gemma3Job>::install_engine(engine_before);
}

// The stand-in runners check the model location and then say there is no engine to load it.
TEST(UnloadableModel, EveryJobChecksItsModelLocationFirst) {
    StandinRunners standins;
    TempDir dir;
    std::string missing = (dir.path() / "absent").string();
    std::string present = dir.path().string();
    struct Case {
        TarnikString* (*entry)(TarnikString*);
        std::string request;
        std::string message;
    } cases[] = {
        {tarnik_whisper_run, fmt::format(R"({{"input":"a","model":"{}"}})", missing),
         "Model path must be an existing directory: " + missing},
        {tarnik_whisper_run, fmt::format(R"({{"input":"a","model":"{}"}})", present),
         "No Whisper engine is available in this runtime to load the model at: " + present},
        {tarnik_parakeet_run, fmt::format(R"({{"input":"a","model":"{}"}})", missing),
         "Model path must be an existing directory: " + missing},
        {tarnik_f5tts_run,
         fmt::format(R"({{"inputText":"a","outputPath":"o","modelDir":"{}","vocosDir":"v"}})", missing),
         "Model directory does not exist: " + missing},
        {tarnik_chatterbox_run,
         fmt::format(R"({{"inputText":"a","refAudio":"r","outputPath":"o","modelDir":"{}","s3TokenizerDir":"s"}})",
                     present),
         "No Chatterbox engine is available in this runtime to load the model at: " + present},
        {tarnik_w2v2_align_run, fmt::format(R"({{"modelDir":"{}","audio":"a"}})", missing),
         "Model directory does not exist: " + missing},
        {tarnik_gemma3_run, fmt::format(R"({{"model":"{}"}})", present),
         "No Gemma 3 engine is available in this runtime to load the model at: " + present},
        {tarnik_silero_vad_run, fmt::format(R"({{"input":"a","modelPath":"{}"}})", missing),
         "Silero VAD model path must be an existing .mlpackage directory: " + missing},
    };
    for (auto const& c : cases) {
        Json reply = Json::parse(call(c.entry, c.request));
        EXPECT_EQ(reply["ok"], false) << c.request;
        EXPECT_EQ(reply["error"]["message"], c.message) << c.request;
    }
}

TEST(UnloadableModel, DisfluencyChecksPackageAndSentencesBeforeLoading) {
    StandinRunners standins;
    TempDir dir;
    std::string model = dir.path().string();
    std::string package = (dir.path() / "DisfluencyTagger.mlpackage").string();
    auto message = [](std::string const& request) {
        return Json::parse(call(tarnik_disfluency_bert_run, request))["error"]["message"].get<std::string>();
    };
    EXPECT_EQ(message(fmt::format(R"({{"modelDir":"{}","coreMLPackagePath":null,"inputs":["a"]}})", model)),
              "Core ML package must be an existing directory: " + package);
    std::ofstream(dir.path() / "file.mlpackage") << "x";
    EXPECT_EQ(message(fmt::format(R"({{"modelDir":"{0}","coreMLPackagePath":"{0}/file.mlpackage","inputs":["a"]}})",
                                  model)),
              "Core ML package must be an existing directory: " + model + "/file.mlpackage");
    fs::create_directories(package);
    EXPECT_EQ(message(fmt::format(R"({{"modelDir":"{}","inputs":[""," \n"]}})", model)),
              "At least one non-empty input sentence is required.");
    EXPECT_EQ(message(fmt::format(R"({{"modelDir":"{}","inputs":["uh I mean"]}})", model)),
              "No disfluency tagger engine is available in this runtime to load the model at: " + package);
}

TEST(ExpandPath, LeadingTildeOnly) {
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    if (home.empty()) GTEST_SKIP() << "HOME is not set";
    EXPECT_EQ(expand_path("~"), home);
    EXPECT_EQ(expand_path("~/models/x"), home + "/models/x");
    EXPECT_EQ(expand_path("/a/~/b"), "/a/~/b");
    EXPECT_EQ(expand_path("~user/x"), "~user/x");
}

}  // namespace
}  // namespace tarnik::bridge
