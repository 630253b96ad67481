#include "morvel/audio/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/fs/process_paths.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace morvel::audio::loader {
namespace {

namespace fs = std::filesystem;

TEST(LoadAudio, SampleConversion) {
    std::string const bytes{"\x00\x80\xff\x7f\x00\x00\x01", 7};
    std::vector<float> const s = samples_from_s16le(bytes);
    ASSERT_EQ(s.size(), 3u);  // the odd last byte is ignored
    EXPECT_EQ(s[0], -1.0f);
    EXPECT_EQ(s[1], 0.999969482421875f);
    EXPECT_EQ(s[2], 0.0f);
}

TEST(LoadAudio, Utf8Lossy) {
    EXPECT_EQ(utf8_lossy("plain é"), "plain é");
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A stand-in ffmpeg: a shell script with the given body.
fs::path write_script(fs::path const& dir, std::string const& body) {
    fs::path const p = dir / "ffmpeg";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(LoadAudio, ChildOutcomes) {
    auto dir = platform::fs::TempDir::create("morvel-loader");
    ASSERT_TRUE(dir) << dir.error();
    auto missing = load_audio("in.wav", (dir->path() / "no-such-ffmpeg").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to run ffmpeg: No such file or directory");

    auto empty = load_audio("in.wav", write_script(dir->path(), "exit 0").string());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "No audio data decoded");

    auto odd = load_audio("in.wav", write_script(dir->path(), "printf '\\377\\177\\001'").string());
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(*odd, std::vector<float>{0.999969482421875f});

    auto failed =
        load_audio("in.wav", write_script(dir->path(), "printf 'bad \\377 input' >&2; exit 3").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ffmpeg failed: bad \xEF\xBF\xBD input");

    // The arguments, in order, with the path unchanged.
    auto args =
        load_audio("/tmp/a b.wav", write_script(dir->path(), "printf '%s|' \"$@\" >&2; exit 1").string());
    ASSERT_FALSE(args);
    EXPECT_EQ(
        args.error(),
        "ffmpeg failed: -nostdin|-threads|0|-i|/tmp/a b.wav|-f|s16le|-ac|1|-acodec|pcm_s16le|-ar|16000|-|");
}

// Sets PATH for one test and puts it back after.
class ScopedPath {
public:
    explicit ScopedPath(std::string const& value) {
        if (char const* old = std::getenv("PATH")) m_old = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        if (m_old)
            ::setenv("PATH", m_old->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    std::optional<std::string> m_old;
};

TEST(LoadAudio, FfmpegComesFromThePathNotThePreparedTools) {
    auto dir = platform::fs::TempDir::create("morvel-appdata");
    ASSERT_TRUE(dir) << dir.error();
    // Prepared tools in the application data directory are never the loader's ffmpeg.
    if (platform::fs::APP_DATA_DIR.set(dir->path())) {
        fs::create_directories(dir->path() / "models" / "ffmpeg-binaries");
        write_script(dir->path() / "models" / "ffmpeg-binaries", "printf '\\001\\000'");
    }
    fs::create_directories(dir->path() / "bin");
    write_script(dir->path() / "bin", "printf '\\000\\100'");
    {
        ScopedPath path((dir->path() / "bin").string());
        auto samples = load_audio("in.wav");
        ASSERT_TRUE(samples) << samples.error();
        EXPECT_EQ(*samples, std::vector<float>{0.5f});
    }
    // No ffmpeg on the search path: the system's reason alone after the prefix.
    fs::create_directories(dir->path() / "empty");
    ScopedPath path((dir->path() / "empty").string());
    auto missing = load_audio("in.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to run ffmpeg: No such file or directory");
}

// Runs a tool to make test media; true when it succeeded.
bool run_tool(std::string program, std::vector<std::string> args) {
    auto out = platform::process::run({.program = std::move(program), .args = std::move(args)});
    return out && out->success();
}

TEST(LoadAudioMedia, SpeechAndLongSine) {
    auto dir = platform::fs::TempDir::create("morvel-loader-media");
    ASSERT_TRUE(dir) << dir.error();
    fs::path const wav = dir->path() / "speech.wav";
    ASSERT_TRUE(run_tool("espeak-ng", {"-w", wav.string(), "The quick brown fox jumps over the lazy dog."}));
    auto probe = platform::process::run({.program = "ffprobe",
                                         .args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                                  "default=noprint_wrappers=1:nokey=1", wav.string()}});
    ASSERT_TRUE(probe && probe->success());
    double const seconds = std::stod(probe->stdout_bytes);
    auto speech = load_audio(wav);
    ASSERT_TRUE(speech) << speech.error();
    EXPECT_NEAR(double(speech->size()), seconds * kSampleRateHz, 0.01 * kSampleRateHz);
    float peak = 0;
    for (float v : *speech) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.05f);

    // Ten minutes of sine: 19 MB on standard output while ffmpeg also writes to standard error.
    fs::path const sine = dir->path() / "sine.flac";
    ASSERT_TRUE(
        run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100:duration=600", "-y", sine.string()}));
    auto longer = load_audio(sine);
    ASSERT_TRUE(longer) << longer.error();
    EXPECT_NEAR(double(longer->size()), 600.0 * kSampleRateHz, 200);

    fs::path const junk = dir->path() / "junk.wav";
    std::ofstream(junk) << "not audio at all";
    auto bad = load_audio(junk);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("ffmpeg failed: ") && bad.error().size() > 20) << bad.error();
}

}  // namespace
}  // namespace morvel::audio::loader
