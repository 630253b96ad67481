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
#include "tarnik/parakeet/testing/tiny_model.h"

// The runtime's Parakeet job end to end through the core's caller: the tiny random model on a
// 44.1 kHz stereo recording of espeak-ng sentences between sox silences, over the whole
// recording and per Silero voice-activity region. The model is random, so the text is noise;
// what is checked is the transcript's structure, its words and where its segments lie.
namespace fendra::tarnik_bridge {
namespace {

namespace stdfs = std::filesystem;

std::string read_all(stdfs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Fixture {
    platform::fs::TempDir temp;
    stdfs::path speech, model, package;
    double duration = 0;
    std::vector<std::pair<double, double>> sentences;
};

std::unique_ptr<Fixture> make_fixture() {
    auto temp = platform::fs::TempDir::create("parakeet-e2e");
    if (!temp) return nullptr;
    auto f = std::unique_ptr<Fixture>(new Fixture{std::move(*temp), {}, {}, {}, 0, {}});
    stdfs::path d = f->temp.path();
    testing::SpokenRecording recording;
    if (!testing::write_spoken_recording(d,
                                         {"The quick brown fox jumps over the lazy dog.",
                                          "Every recording becomes an edited video through its transcript.",
                                          "Silence between sentences lets the detector find speech."},
                                         44100, 2, 0.0, recording))
        return nullptr;
    f->speech = recording.speech;
    f->duration = recording.duration;
    f->sentences = recording.sentences;
    stdfs::path tiny = tarnik::parakeet::testing::tiny_model_dir();
    if (tiny.empty()) return nullptr;
    f->model = tiny / "model";
    f->package = d / "silero_vad.mlpackage";
    if (!testing::make_silero_package(f->package)) return nullptr;
    return f;
}

Fixture& fixture() {
    static std::unique_ptr<Fixture> const f(make_fixture());
    EXPECT_NE(f, nullptr);
    return *f;
}

// Checks the file against the reply and the format; returns the segments as (start, end).
std::vector<std::pair<double, double>> check_file(stdfs::path const& out, ParakeetResponse const& reply) {
    auto j = nlohmann::ordered_json::parse(read_all(out));
    std::vector<std::string> keys;
    for (auto const& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "language", "segments", "alignment_method", "backend",
                                              "backend_revision", "precision", "model", "audio", "audioDuration",
                                              "timestamp"}));
    EXPECT_EQ(j["text"], reply.text);
    EXPECT_EQ(j["segments"].size(), reply.segmentCount);
    EXPECT_EQ(j["language"], "en");
    EXPECT_EQ(j["alignment_method"], "parakeet-native");
    EXPECT_EQ(j["precision"], "mlx");
    EXPECT_EQ(j["backend"], "tarnik");
    EXPECT_EQ(j["backend_revision"], "0.1.5");
    EXPECT_EQ(j["audio"], fixture().speech.string());
    EXPECT_EQ(j["model"], fixture().model.string());
    EXPECT_EQ(reply.outputPath, out.string());
    std::vector<std::pair<double, double>> spans;
    int64_t id = 0;
    for (auto const& s : j["segments"]) {
        EXPECT_EQ(s["id"], id++);
        double start = s["start"], end = s["end"];
        EXPECT_EQ(s["seek"], int64_t(std::round(start * 100.0)));
        EXPECT_FALSE(s.contains("tokens"));
        EXPECT_LE(start, end);
        // Words are the segment's sub-word tokens joined (the same letters as its text), inside its times.
        EXPECT_TRUE(s.contains("words"));
        std::string joined;
        for (auto const& w : s["words"]) {
            std::string word = w["word"];
            EXPECT_FALSE(word.empty());
            EXPECT_EQ(word.find(' '), std::string::npos);
            EXPECT_GE(double(w["start"]), start - 1e-9);
            EXPECT_LE(double(w["end"]), end + 1e-9);
            EXPECT_FALSE(w.contains("confidence"));
            joined += word;
        }
        std::string text = s["text"];
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
        EXPECT_EQ(joined, text);
        spans.emplace_back(start, end);
    }
    if (!spans.empty()) EXPECT_EQ(double(j["audioDuration"]), spans.back().second);
    return spans;
}

TEST(ParakeetEndToEndMedia, StereoRecordingWholeAndPerRegion) {
    auto& f = fixture();
    ASSERT_FALSE(f.speech.empty());
    stdfs::path whole_out = f.temp.path() / "whole.json";
    ParakeetRequest r{.input = f.speech.string(), .output = whole_out.string(), .model = f.model.string(),
                      .wordTimestamps = true};
    auto whole = run_parakeet(r);
    ASSERT_TRUE(whole) << whole.error();
    for (auto [start, end] : check_file(whole_out, *whole)) EXPECT_LE(end, f.duration + 0.5);

    stdfs::path vad_out = f.temp.path() / "vad.json";
    r.output = vad_out.string();
    r.vadModel = " Silero ";
    r.vadModelPath = f.package.string();
    auto vad = run_parakeet(r);
    ASSERT_TRUE(vad) << vad.error();
    auto spans = check_file(vad_out, *vad);
    ASSERT_FALSE(spans.empty());
    // Every segment lies inside a region around one of the sentences, none in the silences.
    for (auto [start, end] : spans) {
        bool inside = false;
        for (auto [s0, s1] : f.sentences) inside = inside || (start >= s0 - 0.6 && end <= s1 + 0.6);
        EXPECT_TRUE(inside) << start << " - " << end;
    }

    // A task the package cannot do fails with the job's text and writes nothing.
    r.task = "Translate";
    r.output = (f.temp.path() / "never.json").string();
    auto refused = run_parakeet(r);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Unsupported task for Parakeet: Translate. Expected transcribe."), std::string::npos)
        << refused.error();
    EXPECT_FALSE(stdfs::exists(f.temp.path() / "never.json"));
}

}  // namespace
}  // namespace fendra::tarnik_bridge
