// WAV files made by and for real peers: ffmpeg and sox write files in every supported sample format,
// which must decode to the same values ffmpeg decodes and to the sine they were made from; files
// written here must be read by ffprobe and sox with the right format, rate, channels and length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

#include "platform/audio/wav_reader.h"
#include "platform/audio/wav_writer.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform::audio {
namespace {

std::string run_peer_tool(std::string program, std::vector<std::string> args) {
    auto out = process::run({.program = program, .args = std::move(args)});
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_TRUE(out->success()) << program << ": " << out->status_text() << "\n" << out->stderr_bytes;
    return out->stdout_bytes;
}

// ffmpeg's own decoding of a file to interleaved 32-bit floats, rate and channels unchanged.
std::vector<float> ffmpeg_f32(std::filesystem::path const& path) {
    std::string raw =
        run_peer_tool("ffmpeg", {"-v", "error", "-i", path.string(), "-f", "f32le", "-c:a", "pcm_f32le", "-"});
    std::vector<float> out(raw.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
}

struct Tone {
    double amplitude;
    double frequency_hz;
};
// One tone per channel, so a channel swap or interleaving fault shows.
std::vector<Tone> const kTones = {{0.8, 440}, {0.5, 1000}, {-0.3, 220}};

struct ToolPeerCase {
    char const* name;
    char const* tool;   // "ffmpeg" or "sox"
    char const* codec;  // ffmpeg codec, or sox "-b,-e"
    WavSampleFormat format;
    int channels;
    bool extensible;
    double lsb;  // one quantisation step of the format
};
void PrintTo(ToolPeerCase const& c, std::ostream* os) { *os << c.name; }

class WavPeersMedia : public ::testing::TestWithParam<ToolPeerCase> {};

TEST_P(WavPeersMedia, ReadsPeerFiles) {
    auto const& c = GetParam();
    auto dir = fs::TempDir::create("wav-peer");
    ASSERT_TRUE(dir) << dir.error();
    auto path = dir->path() / "peer.wav";
    constexpr int kRate = 22050;
    // The tones come from ffmpeg's expression source; sox, when it is the writer, converts them.
    std::string exprs;
    for (int ch = 0; ch < c.channels; ++ch)
        exprs +=
            fmt::format("{}{}*sin(2*PI*{}*t)", ch ? "|" : "", kTones[ch].amplitude, kTones[ch].frequency_hz);
    bool const by_ffmpeg = std::string(c.tool) == "ffmpeg";
    auto source = by_ffmpeg ? path : dir->path() / "source.wav";
    run_peer_tool("ffmpeg",
             {"-v", "error", "-f", "lavfi", "-i", fmt::format("aevalsrc=exprs={}:s={}:d=0.25", exprs, kRate),
              "-c:a", by_ffmpeg ? c.codec : "pcm_f32le", "-y", source.string()});
    if (!by_ffmpeg) {
        std::string codec = c.codec;
        run_peer_tool("sox", {source.string(), "-b", codec.substr(0, codec.find(',')), "-e",
                         codec.substr(codec.find(',') + 1), "--no-dither", path.string()});
    }

    auto audio = read_wav_file(path);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->format.sample_format, c.format);
    EXPECT_EQ(audio->format.channels, c.channels);
    EXPECT_EQ(audio->format.sample_rate_hz, static_cast<std::uint32_t>(kRate));
    EXPECT_EQ(audio->format.extensible, c.extensible);
    EXPECT_NEAR(audio->duration_seconds(), 0.25, 1.0 / kRate);

    auto reference = ffmpeg_f32(path);
    ASSERT_EQ(audio->samples.size(), reference.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) mismatches += audio->samples[i] != reference[i];
    EXPECT_EQ(mismatches, 0u) << "samples that differ from ffmpeg's own decoding";

    double worst = 0;
    for (std::size_t frame = 0; frame < audio->frame_count(); ++frame)
        for (int ch = 0; ch < c.channels; ++ch) {
            double t = static_cast<double>(frame) / kRate;
            double expected =
                kTones[ch].amplitude * std::sin(2 * std::numbers::pi * kTones[ch].frequency_hz * t);
            worst = std::max(worst, std::abs(audio->samples[frame * c.channels + ch] - expected));
        }
    // Rounding to the format costs up to one step (float files: the source's own float rounding).
    EXPECT_LT(worst, 1.01 * c.lsb) << "largest distance from the sine";
}

// 32-bit integers are finer than a float near full scale, so there the float's own step counts.
constexpr double k8 = 1.0 / 128, k16 = 1.0 / 32768, k24 = 1.0 / 8388608, k32 = 6e-8, kF = 1e-7;

INSTANTIATE_TEST_SUITE_P(
    All, WavPeersMedia,
    ::testing::Values(
        ToolPeerCase{"ffmpeg_u8_mono", "ffmpeg", "pcm_u8", WavSampleFormat::PcmU8, 1, false, k8},
        ToolPeerCase{"ffmpeg_u8_3ch", "ffmpeg", "pcm_u8", WavSampleFormat::PcmU8, 3, true, k8},
        ToolPeerCase{"ffmpeg_s16_stereo", "ffmpeg", "pcm_s16le", WavSampleFormat::PcmS16, 2, false, k16},
        ToolPeerCase{"ffmpeg_s16_3ch", "ffmpeg", "pcm_s16le", WavSampleFormat::PcmS16, 3, true, k16},
        ToolPeerCase{"ffmpeg_s24_mono", "ffmpeg", "pcm_s24le", WavSampleFormat::PcmS24, 1, true, k24},
        ToolPeerCase{"ffmpeg_s24_3ch", "ffmpeg", "pcm_s24le", WavSampleFormat::PcmS24, 3, true, k24},
        ToolPeerCase{"ffmpeg_s32_stereo", "ffmpeg", "pcm_s32le", WavSampleFormat::PcmS32, 2, true, k32},
        ToolPeerCase{"ffmpeg_f32_mono", "ffmpeg", "pcm_f32le", WavSampleFormat::Float32, 1, true, kF},
        ToolPeerCase{"ffmpeg_f32_3ch", "ffmpeg", "pcm_f32le", WavSampleFormat::Float32, 3, true, kF},
        ToolPeerCase{"sox_u8_stereo", "sox", "8,unsigned-integer", WavSampleFormat::PcmU8, 2, false, k8},
        ToolPeerCase{"sox_s16_mono", "sox", "16,signed-integer", WavSampleFormat::PcmS16, 1, false, k16},
        ToolPeerCase{"sox_s16_3ch", "sox", "16,signed-integer", WavSampleFormat::PcmS16, 3, true, k16},
        ToolPeerCase{"sox_s24_stereo", "sox", "24,signed-integer", WavSampleFormat::PcmS24, 2, true, k24},
        ToolPeerCase{"sox_s32_3ch", "sox", "32,signed-integer", WavSampleFormat::PcmS32, 3, true, k32},
        ToolPeerCase{"sox_f32_stereo", "sox", "32,floating-point", WavSampleFormat::Float32, 2, false, kF},
        ToolPeerCase{"sox_f32_3ch", "sox", "32,floating-point", WavSampleFormat::Float32, 3, false, kF}),
    [](auto const& i) { return std::string(i.param.name); });

std::map<std::string, std::string> key_values(std::string const& text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

struct WriteCase {
    char const* name;
    WavWriteFormat format;
    int channels;
    int rate;
    int frames;
    char const* codec_name;  // ffprobe's
    char const* sox_bits;
    char const* sox_encoding;
};
void PrintTo(WriteCase const& c, std::ostream* os) { *os << c.name; }

class WavWrittenMedia : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WavWrittenMedia, PeersReadWhatWeWrite) {
    auto const& c = GetParam();
    auto dir = fs::TempDir::create("wav-written");
    ASSERT_TRUE(dir) << dir.error();
    auto path = dir->path() / "ours.wav";
    std::vector<float> samples(static_cast<std::size_t>(c.frames) * c.channels);
    for (int f = 0; f < c.frames; ++f)
        for (int ch = 0; ch < c.channels; ++ch)
            samples[f * c.channels + ch] =
                static_cast<float>(0.6 * std::sin(2 * std::numbers::pi * (300.0 + 100 * ch) * f / c.rate));
    auto written = write_wav_file(path, samples, static_cast<std::uint16_t>(c.channels), c.rate, c.format);
    ASSERT_TRUE(written) << written.error();

    auto probe =
        key_values(run_peer_tool("ffprobe", {"-v", "error", "-show_entries",
                                        "stream=codec_name,sample_rate,channels,duration_ts,duration", "-of",
                                        "default=noprint_wrappers=1", path.string()}));
    EXPECT_EQ(probe["codec_name"], c.codec_name);
    EXPECT_EQ(probe["sample_rate"], std::to_string(c.rate));
    EXPECT_EQ(probe["channels"], std::to_string(c.channels));
    EXPECT_EQ(probe["duration_ts"], std::to_string(c.frames));
    EXPECT_NEAR(std::stod(probe["duration"]), static_cast<double>(c.frames) / c.rate, 1e-6);

    EXPECT_EQ(trim(run_peer_tool("sox", {"--i", "-r", path.string()})), std::to_string(c.rate));
    EXPECT_EQ(trim(run_peer_tool("sox", {"--i", "-c", path.string()})), std::to_string(c.channels));
    EXPECT_EQ(trim(run_peer_tool("sox", {"--i", "-b", path.string()})), c.sox_bits);
    EXPECT_EQ(trim(run_peer_tool("sox", {"--i", "-e", path.string()})), c.sox_encoding);
    EXPECT_EQ(trim(run_peer_tool("sox", {"--i", "-s", path.string()})), std::to_string(c.frames));
    // sox decodes the whole file without a warning about its header.
    auto sox_read = process::run({.program = "sox", .args = {"-V2", path.string(), "-n", "stat"}});
    ASSERT_TRUE(sox_read) << sox_read.error();
    EXPECT_TRUE(sox_read->success()) << sox_read->stderr_bytes;
    EXPECT_EQ(sox_read->stderr_bytes.find("WARN"), std::string::npos) << sox_read->stderr_bytes;

    auto decoded = ffmpeg_f32(path);
    ASSERT_EQ(decoded.size(), samples.size());
    double worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        worst = std::max(worst, std::abs(double{decoded[i]} - samples[i]));
    EXPECT_LE(worst, c.format == WavWriteFormat::Float32 ? 0.0 : 0.5 / 32768);
}

INSTANTIATE_TEST_SUITE_P(All, WavWrittenMedia,
                         ::testing::Values(WriteCase{"s16_mono_16k", WavWriteFormat::PcmS16, 1, 16000, 16000,
                                                     "pcm_s16le", "16", "Signed Integer PCM"},
                                           WriteCase{"s16_stereo_48k", WavWriteFormat::PcmS16, 2, 48000,
                                                     36000, "pcm_s16le", "16", "Signed Integer PCM"},
                                           WriteCase{"s16_3ch_odd_length", WavWriteFormat::PcmS16, 3, 44100,
                                                     4411, "pcm_s16le", "16", "Signed Integer PCM"},
                                           WriteCase{"f32_mono_16k", WavWriteFormat::Float32, 1, 16000, 8000,
                                                     "pcm_f32le", "32", "Floating Point PCM"},
                                           WriteCase{"f32_stereo_44k", WavWriteFormat::Float32, 2, 44100,
                                                     44101, "pcm_f32le", "32", "Floating Point PCM"},
                                           WriteCase{"f32_6ch_48k", WavWriteFormat::Float32, 6, 48000, 4800,
                                                     "pcm_f32le", "32", "Floating Point PCM"}),
                         [](auto const& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace platform::audio
