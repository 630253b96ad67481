// The F5-TTS job: its checks in order on scratch folders, the filter-bank search, and whole runs
// over the tiny folders of scripts/golden/{f5tts,vocos}_fixtures.py with an espeak-ng reference,
// through the job and through the C entry point.
#include "tarnik/jobs/f5tts_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/json/document.h"
#include "platform/process/process.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/bridge/tarnik_bridge.h"
#include "tarnik/f5tts/f5_model.h"
#include "tarnik/f5tts/test_fixtures.h"
#include "tarnik/vocos/mel.h"

namespace tarnik::jobs {
namespace {

namespace fs = std::filesystem;
using bridge::TarnikF5Request;
using f5tts::testing::speech_fixtures;

// Scratch folders: model, vocos, assets, a reference file and an output folder (all empty).
struct Scratch {
    platform::fs::TempDir dir = std::move(*platform::fs::TempDir::create("f5tts-job"));
    fs::path root = dir.path();
    Scratch() {
        for (char const* d : {"model", "vocos", "assets", "out"}) fs::create_directories(root / d);
        EXPECT_TRUE(platform::fs::write_file_atomic(root / "ref.wav", "not audio"));
    }
    TarnikF5Request request() const {
        TarnikF5Request r;
        r.inputText = "hello";
        r.refText = "a reference";
        r.refAudio = (root / "ref.wav").string();
        r.outputPath = (root / "out" / "speech.wav").string();
        r.modelDir = (root / "model").string();
        r.vocosDir = (root / "vocos").string();
        r.f5AssetsDir = (root / "assets").string();
        return r;
    }
};

struct CheckCase {
    char const* name;
    std::function<void(TarnikF5Request&, fs::path const&)> change;
    std::function<std::string(fs::path const&)> message;
};
class F5TtsJobChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(F5TtsJobChecks, FailBeforeAnyLoadInOrder) {
    Scratch s;
    TarnikF5Request r = s.request();
    GetParam().change(r, s.root);
    auto out = run_f5tts(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), GetParam().message(s.root));
    EXPECT_FALSE(fs::exists(s.root / "out" / "speech.wav"));
}

std::string no_weights(fs::path const& root) {
    return "F5-TTS model folder " + (root / "model").string() + " has no model.safetensors or model_<n>.safetensors";
}

double const kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    All, F5TtsJobChecks,
    ::testing::Values(
        CheckCase{"model_first",
                  [](auto& r, auto& root) {
                      r.modelDir = (root / "nomodel").string();
                      r.vocosDir = (root / "novocos").string();
                      r.method = "heun";
                  },
                  [](auto& root) { return "Model directory does not exist: " + (root / "nomodel").string(); }},
        CheckCase{"vocos", [](auto& r, auto& root) { r.vocosDir = (root / "novocos").string(); },
                  [](auto& root) { return "Vocos directory does not exist: " + (root / "novocos").string(); }},
        CheckCase{"assets", [](auto& r, auto& root) { r.f5AssetsDir = (root / "noassets").string(); },
                  [](auto& root) { return "F5 assets directory does not exist: " + (root / "noassets").string(); }},
        CheckCase{"missing_reference_before_its_text",
                  [](auto& r, auto& root) {
                      r.refAudio = (root / "none.wav").string();
                      r.refText.reset();
                  },
                  [](auto& root) { return "Reference audio not found: " + (root / "none.wav").string(); }},
        CheckCase{"reference_without_text", [](auto& r, auto&) { r.refText.reset(); },
                  [](auto&) { return std::string("refText is required when refAudio is set"); }},
        CheckCase{"output_folder",
                  [](auto& r, auto& root) { r.outputPath = (root / "nowhere" / "speech.wav").string(); },
                  [](auto& root) { return "Output directory does not exist: " + (root / "nowhere").string(); }},
        CheckCase{"method", [](auto& r, auto&) { r.method = "heun"; },
                  [](auto&) { return std::string("Invalid method. Expected euler, midpoint, or rk4."); }},
        CheckCase{"steps", [](auto& r, auto&) { r.steps = 0; },
                  [](auto&) { return std::string("steps must be at least 1"); }},
        CheckCase{"speed_zero", [](auto& r, auto&) { r.speed = 0.0; },
                  [](auto&) { return std::string("speed must be a finite number above 0"); }},
        CheckCase{"speed_infinite", [](auto& r, auto&) { r.speed = kInf; },
                  [](auto&) { return std::string("speed must be a finite number above 0"); }},
        CheckCase{"cfg", [](auto& r, auto&) { r.cfg = std::nan(""); },
                  [](auto&) { return std::string("cfg must be a finite number"); }},
        CheckCase{"sway", [](auto& r, auto&) { r.sway = -kInf; },
                  [](auto&) { return std::string("sway must be a finite number"); }},
        CheckCase{"duration_negative", [](auto& r, auto&) { r.duration = -1.0; },
                  [](auto&) { return std::string("duration must be a finite number of seconds above 0"); }},
        CheckCase{"duration_too_long", [](auto& r, auto&) { r.duration = 44.0; },
                  [](auto&) { return std::string("duration must not exceed 43.69 seconds, the longest output"); }},
        CheckCase{"text_too_long", [](auto& r, auto&) { r.inputText = std::string(4096 - 12, 'a'); },
                  [](auto&) {
                      return std::string(
                          "inputText is too long: with the reference text it may hold at most 4095 characters");
                  }},
        // What passes every check reaches the model folder, which is empty here.
        CheckCase{"method_in_capitals", [](auto& r, auto&) { r.method = "RK4"; }, no_weights},
        CheckCase{"method_mixed_case", [](auto& r, auto&) { r.method = "Midpoint"; }, no_weights},
        CheckCase{"empty_reference_text", [](auto& r, auto&) { r.refText = ""; }, no_weights},
        CheckCase{"no_reference_no_text",
                  [](auto& r, auto&) {
                      r.refAudio.reset();
                      r.refText.reset();
                  },
                  no_weights},
        CheckCase{"output_in_working_folder", [](auto& r, auto&) { r.outputPath = "speech.wav"; }, no_weights}),
    [](auto const& i) { return std::string(i.param.name); });

// Sets or clears TARNIK_VOCOS_FILTERBANK for one test.
class ScopedFilterBankVariable {
public:
    explicit ScopedFilterBankVariable(std::optional<std::string> const& value) {
        if (value) ::setenv("TARNIK_VOCOS_FILTERBANK", value->c_str(), 1);
        else ::unsetenv("TARNIK_VOCOS_FILTERBANK");
    }
    ~ScopedFilterBankVariable() { ::unsetenv("TARNIK_VOCOS_FILTERBANK"); }
};

struct BankCase {
    char const* name;
    std::optional<char const*> variable;  // a file under the scratch root
    std::vector<char const*> files;       // which folders hold mel_filters.npy
    bool with_assets;
    std::optional<char const*> expected;  // the answer, under the scratch root
};
class F5TtsFilterBank : public ::testing::TestWithParam<BankCase> {};

TEST_P(F5TtsFilterBank, Search) {
    auto const& c = GetParam();
    Scratch s;
    for (char const* d : c.files) ASSERT_TRUE(platform::fs::write_file_atomic(s.root / d / "mel_filters.npy", "x"));
    ASSERT_TRUE(platform::fs::write_file_atomic(s.root / "custom.npy", "x"));
    ScopedFilterBankVariable env(c.variable ? std::optional<std::string>((s.root / *c.variable).string()) : std::nullopt);
    auto found = resolve_vocos_filterbank_url(s.root / "model", s.root / "vocos",
                                              c.with_assets ? std::optional<fs::path>(s.root / "assets") : std::nullopt);
    if (!c.expected) {
        EXPECT_FALSE(found);
    } else {
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, s.root / *c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, F5TtsFilterBank,
    ::testing::Values(
        BankCase{"variable_wins", "custom.npy", {"assets", "vocos", "model"}, true, "custom.npy"},
        BankCase{"variable_naming_no_file_falls_back", "absent.npy", {"vocos"}, true, "vocos/mel_filters.npy"},
        BankCase{"assets_before_vocos", std::nullopt, {"assets", "vocos"}, true, "assets/mel_filters.npy"},
        BankCase{"assets_only_when_given", std::nullopt, {"assets", "model"}, false, "model/mel_filters.npy"},
        BankCase{"vocos_before_model", std::nullopt, {"vocos", "model"}, true, "vocos/mel_filters.npy"},
        BankCase{"none", std::nullopt, {}, true, std::nullopt}),
    [](auto const& i) { return std::string(i.param.name); });

// ---- whole runs -------------------------------------------------------------------------------

int shell(std::string const& command) {
    auto out = platform::process::run({.program = "/bin/sh", .args = {"-c", command}});
    return out && out->exit_code ? *out->exit_code : -1;
}

std::string shell_output(std::string const& command) {
    auto out = platform::process::run({.program = "/bin/sh", .args = {"-c", command}});
    return out ? out->stdout_bytes : "";
}

class F5TtsJobMedia : public ::testing::Test {
protected:
    void SetUp() override {
        root = scratch.path();
        // An espeak-ng reference clip at 24 kHz, so its frame count is the file's.
        ASSERT_EQ(shell("espeak-ng -w '" + (root / "raw.wav").string() + "' 'a test' && sox '" +
                        (root / "raw.wav").string() + "' -r 24000 -c 1 -b 16 '" + (root / "ref.wav").string() + "'"),
                  0);
        ref_samples = std::stoll(shell_output("soxi -s '" + (root / "ref.wav").string() + "'"));
        fs::create_directories(root / "assets");
        ASSERT_TRUE(platform::fs::write_file_atomic(root / "assets" / "mel_filters.npy",
                                                    vocos::encode_npy(vocos::mel_filter_bank(24000, 1024, 100))));
    }
    TarnikF5Request request(std::string const& output) const {
        TarnikF5Request r;
        r.inputText = "hello there";
        r.refText = "a test";
        r.refAudio = (root / "ref.wav").string();
        r.outputPath = (root / output).string();
        r.modelDir = (speech_fixtures() / "f5_pytorch").string();
        r.vocosDir = (speech_fixtures() / "vocos_pytorch").string();
        r.f5AssetsDir = (root / "assets").string();
        return r;
    }
    platform::fs::TempDir scratch = std::move(*platform::fs::TempDir::create("f5tts-run"));
    fs::path root;
    int64_t ref_samples = 0;
};

TEST_F(F5TtsJobMedia, SpeaksA24kHzMonoFileOfTheRuleLength) {
    auto out = run_f5tts(request("speech.wav"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->outputPath, (root / "speech.wav").string());
    int64_t const ref_frames = 1 + ref_samples / 256;
    // 11 characters after a 6-character transcript.
    int64_t const frames = ref_frames + int64_t(double(ref_frames) * 11.0 / 6.0);
    EXPECT_EQ(out->numSamples, (frames - ref_frames) * 256);
    std::string probe = shell_output("ffprobe -v error -select_streams a:0 -show_entries "
                                     "stream=sample_rate,channels,sample_fmt,duration_ts -of default=nw=1 '" +
                                     (root / "speech.wav").string() + "'");
    EXPECT_EQ(probe, fmt::format("sample_fmt=s16\nsample_rate=24000\nchannels=1\nduration_ts={}\n", out->numSamples));
}

std::string call_f5tts(std::string const& request) {
    TarnikString* req = tarnik_string_create(reinterpret_cast<uint8_t const*>(request.data()), request.size());
    TarnikAutoreleasePool* pool = tarnik_autorelease_pool_push();
    TarnikString* reply = tarnik_string_retain(tarnik_f5tts_run(req));
    tarnik_autorelease_pool_pop(pool);
    std::string text(reinterpret_cast<char const*>(tarnik_string_bytes(reply)), tarnik_string_length(reply));
    tarnik_string_release(reply);
    tarnik_string_release(req);
    return text;
}

std::string request_json(TarnikF5Request const& r, std::optional<int64_t> seed) {
    platform::json::Json j = {{"inputText", r.inputText}, {"outputPath", r.outputPath}, {"modelDir", r.modelDir},
                              {"vocosDir", r.vocosDir}};
    if (r.refText) j["refText"] = *r.refText;
    if (r.refAudio) j["refAudio"] = *r.refAudio;
    if (r.f5AssetsDir) j["f5AssetsDir"] = *r.f5AssetsDir;
    if (r.method) j["method"] = *r.method;
    if (seed) j["seed"] = *seed;
    return j.dump();
}

TEST_F(F5TtsJobMedia, OneSeedTwiceThroughTheEntryPointGivesTheSameSamples) {
    std::string const a = call_f5tts(request_json(request("a.wav"), 7));
    std::string const b = call_f5tts(request_json(request("b.wav"), 7));
    std::string const c = call_f5tts(request_json(request("c.wav"), 8));
    ASSERT_NE(a.find("\"ok\":true"), std::string::npos) << a;
    auto bytes = [&](char const* name) { return *platform::fs::read_file(root / name); };
    EXPECT_EQ(bytes("a.wav"), bytes("b.wav"));
    EXPECT_NE(bytes("a.wav"), bytes("c.wav"));
    EXPECT_EQ(a, fmt::format(R"({{"data":{{"numSamples":{},"outputPath":"{}"}},"ok":true}})",
                             (fs::file_size(root / "a.wav") - 44) / 2, (root / "a.wav").string()));
}

TEST_F(F5TtsJobMedia, RefusalsThroughTheEntryPointWriteNothing) {
    fs::path const broken = root / "broken";
    ASSERT_TRUE(platform::fs::copy_recursive(speech_fixtures() / "f5_pytorch", broken));
    fs::path const weights = broken / "F5TTS_v1_Base" / "model_1250000.safetensors";
    auto contents = platform::tensor::read_safetensors(weights);
    ASSERT_TRUE(contents);
    auto kept = contents->tensors;
    kept.erase("ema_model.transformer.proj_out.bias");
    ASSERT_TRUE(platform::tensor::write_safetensors(weights, kept));

    struct Row {
        char const* name;
        std::function<void(TarnikF5Request&)> change;
        std::string message;
    };
    std::vector<Row> const rows = {
        {"vocos", [&](auto& r) { r.vocosDir = (root / "novocos").string(); },
         "Vocos directory does not exist: " + (root / "novocos").string()},
        {"heun", [](auto& r) { r.method = "heun"; }, "Invalid method. Expected euler, midpoint, or rk4."},
        {"no_text", [](auto& r) { r.refText.reset(); }, "refText is required when refAudio is set"},
        {"tensor", [&](auto& r) { r.modelDir = broken.string(); },
         "F5-TTS model folder " + broken.string() +
             ": tensor \"ema_model.transformer.proj_out.bias\" is missing from model_1250000.safetensors"},
    };
    for (Row const& row : rows) {
        TarnikF5Request r = request("refused.wav");
        row.change(r);
        platform::json::Json expected = {{"error", {{"code", "f5tts_run_failed"}, {"message", row.message}}},
                                         {"ok", false}};
        EXPECT_EQ(call_f5tts(request_json(r, std::nullopt)), expected.dump()) << row.name;
        EXPECT_FALSE(fs::exists(root / "refused.wav")) << row.name;
    }
}

}  // namespace
}  // namespace tarnik::jobs
