#include "tarnik/jobs/parakeet_job.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "tarnik/whisper/transcript.h"

namespace tarnik::jobs {
namespace {

namespace stdfs = std::filesystem;
namespace tp = tarnik::parakeet;
namespace pt = platform::tensor;
using bridge::TarnikParakeetRequest;

std::string read_parakeet_bytes(stdfs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

tp::AlignedToken tok(int64_t id, std::string text, double start, double duration = 0.08) {
    return {id, std::move(text), start, duration};
}

// What the fake package saw, and what it answers.
struct Script {
    uint32_t fileRate = 16000;
    pt::Tensor fileSamples = pt::from_vector<float>(std::vector<float>(32000, 0.25f));
    std::vector<tp::AlignedResult> results;  // one per generate call, the last one repeated
    std::vector<std::pair<uint32_t, uint32_t>> resampled;
    std::vector<std::vector<float>> generated;  // the samples of every call
    std::vector<tp::DecodingParameters> params;
    int loads = 0;
};

class FakeModel final : public tp::ParakeetModel {
public:
    explicit FakeModel(Script& s) : m_s(s) {}
    uint32_t sampleRateHz() const override { return 16000; }
    Result<tp::AlignedResult> generate(std::span<float const> samples, tp::DecodingParameters const& p) override {
        m_s.generated.emplace_back(samples.begin(), samples.end());
        m_s.params.push_back(p);
        if (m_s.results.empty()) return tp::AlignedResult{};
        return m_s.results[std::min(m_s.generated.size(), m_s.results.size()) - 1];
    }

private:
    Script& m_s;
};

ParakeetJobPeers peers(Script& s, std::vector<whisper::WhisperVADSegment> spans = {{0.5, 1.0}, {2.5, 3.0}}) {
    ParakeetJobPeers p;
    p.package.loadModel = [&s](stdfs::path const&) -> Result<std::unique_ptr<tp::ParakeetModel>> {
        ++s.loads;
        return std::make_unique<FakeModel>(s);
    };
    p.package.loadAudio = [&s](stdfs::path const&) -> Result<tp::LoadedAudio> {
        return tp::LoadedAudio{s.fileSamples, s.fileRate};
    };
    p.package.resample = [&s](std::span<float const> in, uint32_t from, uint32_t to) -> Result<std::vector<float>> {
        s.resampled.push_back({from, to});
        return std::vector<float>(size_t(double(in.size()) * to / from), in.empty() ? 0.0f : in[0]);
    };
    p.detector = [spans](auto const&, auto const&) -> Result<std::vector<whisper::WhisperVADSegment>> {
        return spans;
    };
    return p;
}

struct ParakeetFixture {
    platform::fs::TempDir temp;
    stdfs::path input, model;
};
ParakeetFixture& parakeet_fixture() {
    static ParakeetFixture f = [] {
        auto temp = platform::fs::TempDir::create("parakeet-job");
        EXPECT_TRUE(temp);
        ParakeetFixture out{std::move(*temp), {}, {}};
        out.input = out.temp.path() / "in.wav";
        std::ofstream(out.input) << "not read by the fake package";
        out.model = out.temp.path() / "model";
        stdfs::create_directory(out.model);
        return out;
    }();
    return f;
}

TarnikParakeetRequest parakeet_request() {
    TarnikParakeetRequest r;
    r.input = parakeet_fixture().input.string();
    r.model = parakeet_fixture().model.string();
    return r;
}

struct ParakeetCheckCase {
    char const* name;
    std::function<void(TarnikParakeetRequest&)> edit;
    std::function<std::string()> error;
};
class ParakeetJobChecks : public ::testing::TestWithParam<ParakeetCheckCase> {};
TEST_P(ParakeetJobChecks, InOrderBeforeAnyLoad) {
    auto const& c = GetParam();
    auto r = parakeet_request();
    c.edit(r);
    Script s;
    auto out = run_parakeet(r, peers(s));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error());
    EXPECT_EQ(s.loads, 0);
}
INSTANTIATE_TEST_SUITE_P(
    All, ParakeetJobChecks,
    ::testing::Values(
        ParakeetCheckCase{"input_missing",
                  [](auto& r) {
                      r.input = "/nonexistent/a.wav";
                      r.model = "/nonexistent/m";
                  },
                  [] { return std::string("Input audio file not found at path: /nonexistent/a.wav"); }},
        ParakeetCheckCase{"model_not_directory",
                  [](auto& r) {
                      r.model = parakeet_fixture().input.string();
                      r.output = "/nonexistent/dir/t.json";
                  },
                  [] { return "Model path must be an existing directory: " + parakeet_fixture().input.string(); }},
        ParakeetCheckCase{"output_folder_missing",
                  [](auto& r) {
                      r.output = "/nonexistent/dir/t.json";
                      r.task = "translate";
                  },
                  [] { return std::string("Output directory does not exist: /nonexistent/dir"); }},
        ParakeetCheckCase{"translate", [](auto& r) { r.task = " Translate\n"; },
                  [] { return std::string("Unsupported task for Parakeet: Translate. Expected transcribe."); }},
        ParakeetCheckCase{"translate_lower", [](auto& r) { r.task = "translate"; },
                  [] { return std::string("Unsupported task for Parakeet: translate. Expected transcribe."); }},
        ParakeetCheckCase{"vad_model_unknown",
                  [](auto& r) {
                      r.task = " TRANSCRIBE ";
                      r.vadModel = "  WebRTC\n";
                  },
                  [] { return std::string("Unsupported VAD model: WebRTC"); }}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ParakeetJob, SileroWithoutPackageFailsAfterTheLoad) {
    auto r = parakeet_request();
    r.vadModel = " Silero ";
    r.vadModelPath = "  ";
    Script s;
    auto out = run_parakeet(r, peers(s));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "vadModelPath is required when vadModel is set to silero.");
    EXPECT_EQ(s.loads, 1);
}

struct WordsCase {
    char const* name;
    std::vector<tp::AlignedToken> tokens;
    std::vector<whisper::WhisperWord> words;
};
class ParakeetWordsTable : public ::testing::TestWithParam<WordsCase> {};
TEST_P(ParakeetWordsTable, JoinsPieces) {
    auto const& c = GetParam();
    auto words = parakeetWords(c.tokens);
    ASSERT_EQ(words.size(), c.words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].word, c.words[i].word) << i;
        EXPECT_DOUBLE_EQ(words[i].start, c.words[i].start) << i;
        EXPECT_DOUBLE_EQ(words[i].end, c.words[i].end) << i;
        EXPECT_FALSE(words[i].confidence) << i;
    }
}
INSTANTIATE_TEST_SUITE_P(
    All, ParakeetWordsTable,
    ::testing::Values(
        WordsCase{"empty", {}, {}},
        WordsCase{"first_without_space_opens",
                  {tok(1, "Hel", 0.0), tok(2, "lo", 0.08), tok(3, " world", 0.24, 0.16)},
                  {{"Hello", 0.0, 0.16, {}}, {"world", 0.24, 0.40, {}}}},
        WordsCase{"whitespace_only_skipped",
                  {tok(1, " a", 0.0), tok(2, " ", 0.08), tok(3, "b", 0.16), tok(4, "\n", 0.24), tok(5, "\nc", 0.32)},
                  {{"ab", 0.0, 0.24, {}}, {"c", 0.32, 0.40, {}}}},
        WordsCase{"punctuation_joins", {tok(1, " Yes", 1.0), tok(2, ".", 1.08)}, {{"Yes.", 1.0, 1.16, {}}}},
        WordsCase{"only_whitespace", {tok(1, " ", 0.0), tok(2, "  ", 0.08)}, {}}),
    [](auto const& i) { return std::string(i.param.name); });

tp::AlignedResult sentence(std::string text, double start, std::vector<tp::AlignedToken> tokens) {
    double end = tokens.empty() ? start : tokens.back().start + tokens.back().duration;
    return {text, "en", {{text, start, end, std::move(tokens)}}};
}

TEST(ParakeetJob, WholeFileWordsTokensAndFile) {
    struct Case {
        char const* name;
        std::optional<bool> words, debug;
        std::optional<std::string> language;
        std::string label, fileLanguage;
    };
    for (auto const& c : {Case{"defaults", std::nullopt, std::nullopt, "  ", "parakeet-native", "en"},
                          Case{"words_off_debug_on", false, true, " de\n", "none", "de"}}) {
        SCOPED_TRACE(c.name);
        Script s;
        s.results = {sentence("Hello world.", 0.16, {tok(11, " Hello", 0.16), tok(12, " world", 0.32), tok(13, ".", 0.4)})};
        auto r = parakeet_request();
        r.wordTimestamps = c.words;
        r.debugInfo = c.debug;
        r.language = c.language;
        r.chunks = 0;  // no regions: no effect
        r.task = "  ";
        stdfs::path out = parakeet_fixture().temp.path() / (std::string(c.name) + ".json");
        r.output = out.string();
        auto reply = run_parakeet(r, peers(s));
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(s.generated.size(), 1u);
        EXPECT_EQ(s.generated[0].size(), 32000u);
        EXPECT_TRUE(s.resampled.empty());
        auto const& p = s.params[0];
        EXPECT_EQ(p.maxTokens, 8192);
        EXPECT_EQ(p.temperature, 0.0);
        EXPECT_EQ(p.topP, 0.95);
        EXPECT_EQ(p.topK, 0);
        EXPECT_FALSE(p.verbose);
        EXPECT_EQ(p.language, c.fileLanguage);
        EXPECT_EQ(p.chunkDurationSeconds, 1200.0);
        EXPECT_EQ(p.minChunkDurationSeconds, 1.0);

        EXPECT_EQ(reply->text, "Hello world.");
        EXPECT_EQ(reply->outputPath, out.string());
        ASSERT_EQ(reply->segmentCount, 1);
        auto const& seg = reply->segments[0];
        EXPECT_DOUBLE_EQ(seg.start, 0.16);
        EXPECT_DOUBLE_EQ(seg.end, 0.48);
        EXPECT_EQ(seg.tokens, c.debug ? std::vector<int64_t>({11, 12, 13}) : std::vector<int64_t>{});
        EXPECT_EQ(seg.words.has_value(), !c.words.has_value());
        if (seg.words) {
            ASSERT_EQ(seg.words->size(), 2u);
            EXPECT_EQ((*seg.words)[1].word, "world.");
        }
        auto file = whisper::readTranscriptFile(read_parakeet_bytes(out));
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(file->alignmentMethod, c.label);
        EXPECT_EQ(file->language, c.fileLanguage);
        EXPECT_EQ(file->precision, "mlx");
        EXPECT_EQ(file->backend, "tarnik");
        EXPECT_EQ(file->backendRevision, "0.1.5");
        EXPECT_EQ(file->segments[0].seek, 16);
        EXPECT_EQ(file->segments[0].tokens.has_value(), c.debug.value_or(false));
        EXPECT_DOUBLE_EQ(file->audioDuration, 0.48);
    }
}

// Lines of the progress printed on standard output.
std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ParakeetJob, RegionsSlicesTextsAndProgress) {
    Script s;
    s.fileRate = 8000;  // resampled once to the model's 16 kHz
    s.fileSamples = pt::from_vector<float>(std::vector<float>(64000, 0.5f), {32000, 2});
    s.results = {sentence("", 0, {}), sentence("Two.", 0.1, {tok(5, " Two", 0.1), tok(6, ".", 0.2)})};
    auto r = parakeet_request();
    r.vadModel = "SILERO";
    r.vadModelPath = " /tmp/silero.mlpackage ";
    r.logProgressToStdout = true;
    r.output = (parakeet_fixture().temp.path() / "regions.json").string();
    // A slice past the end holds no sample: counted towards chunks, never transcribed.
    auto p = peers(s, {{0.5, 1.0}, {2.5, 2.75}, {3.9, 4.5}, {9.0, 9.5}});
    ::testing::internal::CaptureStdout();
    auto reply = run_parakeet(r, p);
    auto printed = lines(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(s.resampled.size(), 1u);
    EXPECT_EQ(s.resampled[0], std::make_pair(8000u, 16000u));
    ASSERT_EQ(s.generated.size(), 3u);
    EXPECT_EQ(s.generated[0].size(), 8000u);   // [8000, 16000)
    EXPECT_EQ(s.generated[1].size(), 4000u);   // [40000, 44000)
    EXPECT_EQ(s.generated[2].size(), 1600u);   // [62400, 64000)
    EXPECT_FLOAT_EQ(s.generated[0][0], 0.5f);  // the two channels averaged
    EXPECT_EQ(reply->text, "Two. Two.");       // the empty first text adds no space
    ASSERT_EQ(reply->segmentCount, 3);
    EXPECT_DOUBLE_EQ(reply->segments[1].start, 2.6);
    EXPECT_DOUBLE_EQ((*reply->segments[2].words)[0].start, 4.0);
    std::vector<std::string> expected = {
        "[parakeet-progress] stage=transcribing percent=0 processed=0.00s total=4.00s",
        "[parakeet-progress] stage=transcribing percent=24 processed=1.00s total=4.00s",
        "[parakeet-progress] stage=transcribing percent=65 processed=2.75s total=4.00s",
        "[parakeet-progress] stage=transcribing percent=95 processed=4.00s total=4.00s",
        "[parakeet-progress] stage=transcribing percent=95 processed=4.00s total=4.00s",
        "[parakeet-progress] stage=writing_output percent=99 processed=4.00s total=4.00s",
        "[parakeet-progress] stage=completed percent=100 processed=4.00s total=4.00s"};
    EXPECT_EQ(printed, expected);
}

TEST(ParakeetJob, ChunksZeroWithRegionsStillCompletes) {
    Script s;
    auto r = parakeet_request();
    r.vadModel = "silero";
    r.vadModelPath = "/tmp/silero.mlpackage";
    r.chunks = 0;
    r.logProgressToStdout = true;
    ::testing::internal::CaptureStdout();
    auto reply = run_parakeet(r, peers(s));
    auto printed = lines(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(s.generated.empty());
    EXPECT_EQ(reply->text, "");
    EXPECT_EQ(reply->segmentCount, 0);
    EXPECT_FALSE(reply->outputPath);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), "[parakeet-progress] stage=completed percent=100 processed=2.00s total=2.00s");
}

TEST(ParakeetJob, ChunksCountEveryRegion) {
    Script s;
    s.results = {sentence("One.", 0, {tok(1, " One.", 0)})};
    auto r = parakeet_request();
    r.vadModel = "silero";
    r.vadModelPath = "/tmp/silero.mlpackage";
    r.chunks = 2;
    auto reply = run_parakeet(r, peers(s, {{5.0, 6.0}, {0.5, 1.0}, {1.5, 1.75}}));  // 5-6 s is past the end
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(s.generated.size(), 1u);  // regions in time order: 0.5-1.75 merged, then the empty one
    EXPECT_EQ(reply->text, "One.");
}

TEST(ParakeetJob, FailedWriteLeavesNoFile) {
    Script s;
    s.results = {sentence("A.", 0, {tok(1, " A.", 0)})};
    auto r = parakeet_request();
    stdfs::path out = parakeet_fixture().temp.path() / "taken";
    stdfs::create_directories(out / "inside");
    r.output = out.string();
    auto reply = run_parakeet(r, peers(s));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(stdfs::is_directory(out));
    for (auto const& e : stdfs::directory_iterator(parakeet_fixture().temp.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tarnik::jobs
