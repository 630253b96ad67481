// The speech jobs' audio input against files made by sox and ffmpeg, with sox's own decoding of
// each file as the reference for the samples.
#include "tarnik/audio/wav_mono_16k.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace tarnik::audio {
namespace {

std::string run_ok(std::string program, std::vector<std::string> args) {
    auto out = platform::process::run({program, std::move(args)});
    EXPECT_TRUE(out && out->success()) << program << ": " << (out ? out->stderr_bytes : out.error());
    return out ? out->stdout_bytes : "";
}

struct WavMono16kMedia : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("wav-mono-16k");
    std::string path(char const* name) { return (dir.path() / name).string(); }

    // sox's reading of `file` as 32-bit floats.
    std::vector<float> sox_samples(std::string const& file) {
        std::string raw = run_ok("sox", {file, "-t", "f32", "-"});
        std::vector<float> out(raw.size() / sizeof(float));
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
        return out;
    }
};

TEST_F(WavMono16kMedia, ReadsEveryEncodingOfTheFormatAsSoxDoes) {
    std::string const s16 = path("chirp.wav");
    run_ok("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", s16, "synth", "1.3", "sine", "200-3000", "vol",
                   "0.7"});
    std::vector<float> const reference = sox_samples(s16);
    ASSERT_EQ(reference.size(), 20800u);
    struct Case {
        char const* name;
        std::vector<std::string> ffmpeg_codec;
    };
    for (Case const& c : {Case{"s16.wav", {}}, Case{"f32.wav", {"-c:a", "pcm_f32le"}},
                          Case{"s24.wav", {"-c:a", "pcm_s24le"}}, Case{"flac.flac", {"-c:a", "flac"}}}) {
        std::string file = s16;
        if (!c.ffmpeg_codec.empty()) {
            file = path(c.name);
            std::vector<std::string> args{"-v", "error", "-y", "-i", s16};
            args.insert(args.end(), c.ffmpeg_codec.begin(), c.ffmpeg_codec.end());
            args.push_back(file);
            run_ok("ffmpeg", args);
        }
        auto samples = load_wav_mono_16k(file);
        ASSERT_TRUE(samples) << c.name << ": " << samples.error();
        ASSERT_EQ(samples->size(), reference.size()) << c.name;
        for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ((*samples)[i], reference[i]) << c.name << " @" << i;
    }
}

TEST_F(WavMono16kMedia, RefusesOtherFormatsAndUnreadableFiles) {
    std::string const stereo = path("stereo.wav"), wide = path("wide.wav"), low = path("low.wav");
    std::string const speech = path("speech.wav"), empty = path("empty.wav"), text = path("notes.txt");
    run_ok("sox", {"-n", "-r", "44100", "-c", "2", stereo, "synth", "0.2", "sine", "440"});
    run_ok("sox", {"-n", "-r", "16000", "-c", "2", wide, "synth", "0.2", "sine", "440"});
    run_ok("sox", {"-n", "-r", "8000", "-c", "1", low, "synth", "0.2", "sine", "440"});
    run_ok("espeak-ng", {"-w", speech, "hello"});
    run_ok("sox", {"-n", "-r", "16000", "-c", "1", empty, "trim", "0", "0"});
    std::ofstream(text) << "not audio\n";
    struct Case {
        std::string file;
        std::string error;
    };
    for (Case const& c : {
             Case{stereo, "Expected 16 kHz mono WAV. Got sampleRate=44100.0, channels=2."},
             Case{wide, "Expected 16 kHz mono WAV. Got sampleRate=16000.0, channels=2."},
             Case{low, "Expected 16 kHz mono WAV. Got sampleRate=8000.0, channels=1."},
             Case{speech, "Expected 16 kHz mono WAV. Got sampleRate=22050.0, channels=1."},
             Case{empty, "Audio file is empty."},
             Case{dir.path().string(),
                  fmt::format("failed to load audio tracks for '{0}': '{0}' is not a regular file", dir.path().string())},
         }) {
        auto r = load_wav_mono_16k(c.file);
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error(), c.error);
    }
    for (std::string const& file : {text, path("missing.wav")}) {
        auto r = load_wav_mono_16k(file);
        ASSERT_FALSE(r) << file;
        EXPECT_TRUE(r.error().starts_with(fmt::format("failed to load audio tracks for '{}': ", file))) << r.error();
    }
}

}  // namespace
}  // namespace tarnik::audio
