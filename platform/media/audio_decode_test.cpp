// Decoding and AAC writing against real files made and measured by ffmpeg and ffprobe.
#include "platform/media/audio_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/audio/wav_writer.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform::media {
namespace {

// One second of silence, then half a second of seeded white noise, then silence: a sharp
// correlation peak shows where the burst landed.
std::vector<float> burst(std::uint32_t rate, int channels) {
    std::vector<float> out(static_cast<std::size_t>(rate) * 2 * channels, 0.0f);
    std::uint32_t seed = 12345;
    for (std::size_t f = rate; f < rate + rate / 2; ++f) {
        seed = seed * 1664525u + 1013904223u;
        float v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
        for (int c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return out;
}

// The lag (in frames, channel 0) at which `b` best matches `a`.
int best_lag(std::vector<float> const& a, std::vector<float> const& b, int channels, int max_lag) {
    double best = -1e300;
    int at = 0;
    std::size_t n = std::min(a.size(), b.size()) / channels;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double sum = 0;
        for (std::size_t i = max_lag; i + max_lag < n; ++i) sum += a[i * channels] * b[(i + lag) * channels];
        if (sum > best) {
            best = sum;
            at = lag;
        }
    }
    return at;
}

std::string run_ok(std::string program, std::vector<std::string> args) {
    auto out = process::run({program, std::move(args)});
    EXPECT_TRUE(out && out->success()) << program << ": " << (out ? out->stderr_bytes : out.error());
    return out ? out->stdout_bytes : "";
}

struct AudioDecodeMedia : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("audio-decode");
    std::string path(char const* name) { return (dir.path() / name).string(); }
};

TEST_F(AudioDecodeMedia, RangeStartsAtItsSampleInWavAndAac) {
    auto wav = path("burst.wav");
    ASSERT_TRUE(audio::write_wav_file(wav, burst(48000, 2), 2, 48000, audio::WavWriteFormat::Float32));
    auto m4a = path("burst.m4a");
    run_ok("ffmpeg", {"-v", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "192k", m4a});
    auto reference = decode_audio(wav, {900, 1700}, 48000, 2);
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(reference->frames, 800u * 48);
    for (char const* source : {"wav", "m4a"}) {
        auto got = decode_audio(std::string(source) == "wav" ? wav : m4a, {900, 1700}, 48000, 2);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->frames, 800u * 48) << source;
        EXPECT_EQ(best_lag(reference->samples, got->samples, 2, 2000), 0) << source;
    }
    // Whole file: the AAC priming is gone and the length is the source's.
    auto whole = decode_audio(m4a, {}, 48000, 2);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frames, 96000u);
}

TEST_F(AudioDecodeMedia, ResampledAndMonoRangesStayAligned) {
    auto wav48 = path("burst48.wav");
    ASSERT_TRUE(audio::write_wav_file(wav48, burst(48000, 1), 1, 48000, audio::WavWriteFormat::Float32));
    auto wav = path("burst44.wav");
    run_ok("ffmpeg", {"-v", "error", "-y", "-i", wav48, "-ar", "44100", "-c:a", "pcm_f32le", wav});
    auto got = decode_audio(wav, {800, 1800}, 48000, 2);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->frames, 48000u);
    EXPECT_EQ(got->channels, 2);
    EXPECT_EQ(got->samples[48000], got->samples[48001]);  // mono on both channels
    auto reference = decode_audio(wav48, {800, 1800}, 48000, 2);
    ASSERT_TRUE(reference);
    EXPECT_EQ(best_lag(reference->samples, got->samples, 2, 500), 0);
}

// The first frame whose channel 0 rises above the noise floor: where the burst begins.
std::int64_t onset(std::vector<float> const& samples, int channels) {
    for (std::size_t f = 0; f * channels < samples.size(); ++f)
        if (std::fabs(samples[f * channels]) > 0.1f) return static_cast<std::int64_t>(f);
    return -1;
}

TEST_F(AudioDecodeMedia, TimeZeroIsTheStartOfTheContainersTimeline) {
    // The burst begins 1 s into the source.
    auto wav = path("burst.wav");
    ASSERT_TRUE(audio::write_wav_file(wav, burst(48000, 2), 2, 48000, audio::WavWriteFormat::Float32));
    auto mp3 = path("burst.mp3");
    run_ok("ffmpeg", {"-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", mp3});
    // MPEG-TS timestamps start at 1.4 s.
    auto ts = path("burst.ts");
    run_ok("ffmpeg", {"-v", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "192k", "-f", "mpegts", ts});
    auto start = run_ok("ffprobe", {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", ts});
    EXPECT_NEAR(std::stod(start), 1.4, 0.05);
    // An MP4 whose audio track an edit list starts 0.5 s after its video.
    auto late = path("late-audio.mp4");
    run_ok("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=64x64:rate=25:duration=3",
                      "-itsoffset", "0.5", "-i", wav, "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
                      "ultrafast", "-c:a", "aac", "-b:a", "192k", late});
    auto audio_start = run_ok("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "stream=start_time", "-of", "csv=p=0", late});
    EXPECT_NEAR(std::stod(audio_start), 0.5, 0.05);

    struct Case {
        std::string file;
        std::int64_t onset_frames;  // where the burst must be heard
        std::int64_t slack;         // codec delay the container does not signal, and onset smear
    };
    // AAC in MPEG-TS keeps the encoder's 1024 priming samples: no field of the format says so.
    for (auto const& c : std::vector<Case>{{mp3, 48000, 48}, {ts, 48000 + 1024, 48}, {late, 48000 + 24000, 48}}) {
        SCOPED_TRACE(c.file);
        auto whole = decode_audio(c.file, {}, 48000, 2);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_NEAR(onset(whole->samples, 2), c.onset_frames, c.slack);
        // A range over the first second holds that second (silence before the late track).
        auto first = decode_audio(c.file, {0, 1000}, 48000, 2);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->frames, 48000u);
        // A range that starts past the seek pre-roll lands on the same timeline.
        auto later = decode_audio(c.file, {800, 1800}, 48000, 2);
        ASSERT_TRUE(later) << later.error();
        EXPECT_NEAR(onset(later->samples, 2), c.onset_frames - 800 * 48, c.slack);
    }
}

TEST_F(AudioDecodeMedia, Errors) {
    auto missing = decode_audio(path("none.wav"), {}, 48000, 2);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to load audio tracks for '")) << missing.error();
    auto video_only = path("video.mp4");
    run_ok("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=5:duration=1", video_only});
    auto no_audio = decode_audio(video_only, {}, 48000, 2);
    ASSERT_FALSE(no_audio);
    EXPECT_EQ(no_audio.error(), fmt::format("no audio tracks found for '{}'", video_only));
    // A stream index that names the video, or no stream at all.
    for (int index : {0, 1, -1}) {
        auto wrong = decode_audio(video_only, {}, 48000, 2, index);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error(), fmt::format("stream {} of '{}' is not an audio stream", index, video_only));
    }
}

// The frequency of a tone, from the upward zero crossings of channel c.
double tone_hz(DecodedAudio const& a, int c) {
    int crossings = 0;
    for (std::uint64_t f = 1; f < a.frames; ++f)
        if (a.samples[(f - 1) * a.channels + c] < 0 && a.samples[f * a.channels + c] >= 0) ++crossings;
    return crossings * static_cast<double>(a.sample_rate_hz) / static_cast<double>(a.frames);
}

// A file with two audio streams: each index decodes its own stream, in its own channels; none
// decodes the default one (the first).
TEST_F(AudioDecodeMedia, ChosenStreamOfAFileWithTwo) {
    auto two = path("two.mkv");
    run_ok("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=1", "-f",
                      "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=1000:sample_rate=48000:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=3000:sample_rate=44100:duration=1", "-filter_complex",
                      "[1:a][2:a]join=inputs=2:channel_layout=stereo[s]", "-map", "0:v", "-map", "[s]", "-map", "3:a",
                      "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac", two});
    struct Case {
        std::optional<int> index;
        double left, right;
    };
    for (auto const& c : std::vector<Case>{{std::nullopt, 440, 1000}, {1, 440, 1000}, {2, 3000, 3000}}) {
        SCOPED_TRACE(c.index.value_or(-1));
        auto got = decode_audio(two, {100, 900}, 48000, 2, c.index);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->frames, 800u * 48);
        EXPECT_NEAR(tone_hz(*got, 0), c.left, 5);
        EXPECT_NEAR(tone_hz(*got, 1), c.right, 5);
    }
}

TEST_F(AudioDecodeMedia, M4aHasTheLengthFfprobeReports) {
    std::vector<float> tone(48000 * 2 * 2);
    for (std::size_t f = 0; f < tone.size() / 2; ++f)
        tone[f * 2] = tone[f * 2 + 1] = 0.5f * std::sin(2 * M_PI * 440.0 * f / 48000.0);
    auto m4a = path("tone.m4a");
    ASSERT_TRUE(encode_m4a(m4a, tone, 2, 48000, 128000, nullptr));
    auto probe = run_ok("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "stream=codec_name,sample_rate,channels,duration", "-of", "csv=p=0", m4a});
    EXPECT_EQ(probe, "aac,48000,2,2.000000\n");
    auto back = decode_audio(m4a, {}, 48000, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frames, 96000u);
    // A destination that cannot be written is an error and leaves nothing behind.
    auto bad = encode_m4a(path("missing-dir/out.m4a"), tone, 2, 48000, 128000, nullptr);
    ASSERT_FALSE(bad);
    std::atomic<bool> cancel{true};
    auto cancelled = encode_m4a(path("c.m4a"), tone, 2, 48000, 128000, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
    EXPECT_FALSE(std::filesystem::exists(path("c.m4a")));
}

}  // namespace
}  // namespace platform::media
