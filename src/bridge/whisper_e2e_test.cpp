#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/temp_dir.h"
#include "src/bridge/tarnik_bridge.h"
#include "src/bridge/testing/spoken_recording.h"
#include "tarnik/whisper/testing/tiny_models.h"

// The runtime's Whisper job end to end through the core's caller: the tiny random English model
// on three minutes of espeak-ng sentences between 2 s silences, over the whole recording and per
// Silero voice-activity region. The model is random, so the text is noise; what is checked is the
// transcript's structure and its agreement with the reply.
namespace fendra::tarnik_bridge {
namespace {

namespace stdfs = std::filesystem;

std::string read_whisper_bytes(stdfs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(std::string const& cmd) { return std::system(cmd.c_str()); }

struct WhisperFixture {
    platform::fs::TempDir temp;
    stdfs::path speech, model, package;
    std::vector<std::pair<double, double>> sentences;  // where each sentence was placed
};

std::unique_ptr<WhisperFixture> make_whisper_fixture() {
    auto temp = platform::fs::TempDir::create("whisper-e2e");
    if (!temp) return nullptr;
    auto f = std::unique_ptr<WhisperFixture>(new WhisperFixture{std::move(*temp), {}, {}, {}, {}});
    stdfs::path d = f->temp.path();
    testing::SpokenRecording recording;
    if (!testing::write_spoken_recording(
            d,
            {"The quick brown fox jumps over the lazy dog near the quiet river bank.",
             "Every recording becomes an edited video through its transcript.",
             "Silence between sentences lets the detector find where speech begins.",
             "A careful engineer checks each result against an independent reference.",
             "Morning light fell across the table where the papers were spread out.",
             "Numbers like twelve, forty two and one hundred are spoken clearly here."},
            16000, 1, 180.0, recording))
        return nullptr;
    f->speech = recording.speech;
    f->sentences = recording.sentences;
    stdfs::path const tiny = tarnik::whisper::testing::tiny_models_dir();
    if (tiny.empty()) return nullptr;
    f->model = tiny / "en";
    f->package = d / "silero_vad.mlpackage";
    if (!testing::make_silero_package(f->package)) return nullptr;
    return f;
}

// Owned by a static so its folder is removed when the test process exits.
WhisperFixture& whisper_fixture() {
    static std::unique_ptr<WhisperFixture> const f(make_whisper_fixture());
    EXPECT_NE(f, nullptr);
    return *f;
}

WhisperRequest base_request(stdfs::path const& output) {
    WhisperRequest r;
    r.input = whisper_fixture().speech.string();
    r.model = whisper_fixture().model.string();
    r.output = output.string();
    r.temperature = 0.1f;  // one attempt per window: the random model never satisfies the thresholds
    r.whisperAssetsDir = (stdfs::path(FENDRA_BUILD_DIR) / "tarnik_tarnik.bundle" / "Contents" / "Resources").string();
    return r;
}

// Checks the file against the reply and the format; returns the segments' starts.
std::vector<double> check_whisper_file(stdfs::path const& out, WhisperResponse const& reply) {
    std::string text = read_whisper_bytes(out);
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto const& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "language", "segments", "alignment_method", "backend",
                                              "backend_revision", "precision", "model", "audio", "audioDuration",
                                              "timestamp"}));
    EXPECT_EQ(j["text"], reply.text);
    EXPECT_EQ(j["segments"].size(), reply.segmentCount);
    EXPECT_EQ(j["language"], "en");
    EXPECT_EQ(j["alignment_method"], "none");
    EXPECT_EQ(j["precision"], "fp16");
    EXPECT_EQ(j["backend"], "tarnik");
    EXPECT_EQ(j["audio"], whisper_fixture().speech.string());
    EXPECT_EQ(j["model"], whisper_fixture().model.string());
    EXPECT_EQ(reply.outputPath, out.string());
    EXPECT_NE(text.find("\\/"), std::string::npos);  // paths with escaped slashes
    std::vector<double> starts;
    int64_t id = 0;
    for (auto const& s : j["segments"]) {
        EXPECT_EQ(s["id"], id++);
        double start = s["start"];
        EXPECT_EQ(s["seek"], int64_t(std::round(start * 100.0)));
        EXPECT_FALSE(s.contains("tokens"));
        // A random model's timestamps need not close after they open, so only their form is checked.
        EXPECT_TRUE(s["end"].is_number());
        starts.push_back(start);
    }
    if (!starts.empty()) EXPECT_EQ(double(j["audioDuration"]), double(j["segments"].back()["end"]));
    return starts;
}

TEST(WhisperEndToEndSlow, WholeRecordingAndVoiceActivityRegions) {
    auto& f = whisper_fixture();
    ASSERT_FALSE(f.speech.empty());
    stdfs::path whole_out = f.temp.path() / "whole.json";
    auto whole = run_whisper(base_request(whole_out));
    ASSERT_TRUE(whole) << whole.error();
    check_whisper_file(whole_out, *whole);

    stdfs::path vad_out = f.temp.path() / "vad.json";
    auto r = base_request(vad_out);
    r.vadModel = " Silero ";
    r.vadModelPath = f.package.string();
    auto vad = run_whisper(r);
    ASSERT_TRUE(vad) << vad.error();
    auto starts = check_whisper_file(vad_out, *vad);
    // No segment starts in the long silence before the first sentence's region.
    for (double s : starts) EXPECT_GE(s, f.sentences.front().first - 0.5);

    // A 44.1 kHz input fails with the loader's text and writes nothing.
    stdfs::path wide = f.temp.path() / "wide.wav";
    ASSERT_EQ(run(fmt::format("sox -n -r 44100 -c 1 '{}' synth 1 sine 300", wide.string())), 0);
    auto bad = base_request(f.temp.path() / "never.json");
    bad.input = wide.string();
    auto failed = run_whisper(bad);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Expected 16 kHz mono WAV. Got sampleRate=44100.0, channels=1."), std::string::npos)
        << failed.error();
    EXPECT_FALSE(stdfs::exists(f.temp.path() / "never.json"));
}

}  // namespace
}  // namespace fendra::tarnik_bridge
