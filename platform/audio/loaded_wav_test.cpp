// The format-keeping WAV loader against real peers: sox and a small Python writer make the files,
// ffprobe reads back the format of a rewrite, and ffmpeg's decoding of a rewritten range must equal
// its decoding of the same frames of the original.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/audio/loaded_wav.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform::audio {
namespace {

namespace stdfs = std::filesystem;

std::string run_tool(std::string program, std::vector<std::string> args) {
    auto out = process::run({.program = program, .args = std::move(args)});
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_TRUE(out->success()) << program << ": " << out->status_text() << "\n" << out->stderr_bytes;
    return out->stdout_bytes;
}

// ffmpeg's decoding as raw 32-bit little-endian words: integers (left-justified by ffmpeg) or floats.
std::vector<std::uint32_t> ffmpeg_words(stdfs::path const& path, bool is_float) {
    std::string raw = run_tool("ffmpeg", {"-v", "error", "-i", path.string(), "-f", is_float ? "f32le" : "s32le",
                                          "-c:a", is_float ? "pcm_f32le" : "pcm_s32le", "-"});
    std::vector<std::uint32_t> out(raw.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
}

nlohmann::json probe_format(stdfs::path const& path) {
    auto text = run_tool("ffprobe", {"-v", "error", "-show_entries",
                                     "stream=codec_name,sample_fmt,sample_rate,channels,bits_per_sample,"
                                     "bits_per_raw_sample,channel_layout",
                                     "-of", "json", path.string()});
    auto doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_object() ? doc["streams"][0] : nlohmann::json();
}

// A noise-and-tone source at 22050 Hz: sox converts it to each format.
void make_source(stdfs::path const& path, int channels) {
    run_tool("sox", {"-D", "-n", "-r", "22050", "-c", std::to_string(channels), "-e", "floating-point", "-b", "32",
                     path.string(), "synth", "0.3", "sine", "440", "whitenoise", "vol", "0.6"});
}

// Writes 12-bit samples in 2-byte containers under a plain header, or 20-bit samples in 3-byte
// containers under an extensible one, as other programs do: the signal left-justified, low bits 0.
void python_wav(stdfs::path const& path, int bits, bool extensible, int channels) {
    static char const* const kScript = R"(
import math, struct, sys
path, bits, ext, ch = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
rate, frames = 16000, 4000
cont = (bits + 7) // 8
data = bytearray()
for i in range(frames):
    for c in range(ch):
        v = int(round(math.sin(2 * math.pi * (300 + 200 * c) * i / rate) * 0.7 * (2 ** (bits - 1) - 1)))
        v <<= cont * 8 - bits
        data += (v & ((1 << (cont * 8)) - 1)).to_bytes(cont, "little")
align = cont * ch
if ext:
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, ch, rate, rate * align, align, cont * 8, 22, bits, (1 << ch) - 1)
    fmt += struct.pack("<H", 1) + bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
else:
    fmt = struct.pack("<HHIIHH", 1, ch, rate, rate * align, align, bits)
body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
open(path, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
)";
    run_tool("/usr/bin/python3", {"-c", kScript, path.string(), std::to_string(bits), extensible ? "1" : "0",
                                  std::to_string(channels)});
}

struct PeerCase {
    char const* name;
    char const* sox_bits;  // sox "-b" and "-e"; null: the Python writer
    char const* sox_encoding;
    int python_bits;
    bool python_extensible;
    int channels;
    WavSampleKind kind;
    int bits;
};
void PrintTo(PeerCase const& c, std::ostream* os) { *os << c.name; }

class LoadedWavMedia : public ::testing::TestWithParam<PeerCase> {};

TEST_P(LoadedWavMedia, RewritesKeepTheFormatAndTheSamples) {
    auto const& c = GetParam();
    auto dir = fs::TempDir::create("loaded-wav");
    ASSERT_TRUE(dir) << dir.error();
    auto const original = dir->path() / "original.wav";
    if (c.sox_bits) {
        make_source(dir->path() / "source.wav", c.channels);
        run_tool("sox", {(dir->path() / "source.wav").string(), "-b", c.sox_bits, "-e", c.sox_encoding, "--no-dither",
                         original.string()});
    } else {
        python_wav(original, c.python_bits, c.python_extensible, c.channels);
    }
    auto wav = load_wav(original);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->format.kind, c.kind);
    EXPECT_EQ(wav->format.bits_per_sample, c.bits);
    EXPECT_EQ(wav->format.channels, c.channels);
    std::size_t const frames = wav->frame_count();
    ASSERT_GT(frames, 1000u);

    bool const is_float = c.kind == WavSampleKind::Float;
    auto const decoded = ffmpeg_words(original, is_float);
    ASSERT_EQ(decoded.size(), frames * c.channels);
    auto const before = probe_format(original);
    struct Range {
        std::uint64_t start, end;
    };
    for (Range r : {Range{0, frames}, Range{0, 1}, Range{137, frames - 211}, Range{frames - 1, frames}}) {
        SCOPED_TRACE(fmt::format("frames [{}, {})", r.start, r.end));
        auto const out = dir->path() / "rewritten.wav";
        auto written = write_wav_frames(out, *wav, r.start, r.end);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(probe_format(out), before);
        auto again = ffmpeg_words(out, is_float);
        std::vector<std::uint32_t> expected(decoded.begin() + r.start * c.channels, decoded.begin() + r.end * c.channels);
        EXPECT_TRUE(again == expected) << again.size() << " samples against " << expected.size();
        auto reread = load_wav(out);
        ASSERT_TRUE(reread) << reread.error();
        EXPECT_EQ(reread->frame_count(), r.end - r.start);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LoadedWavMedia,
    ::testing::Values(PeerCase{"sox_u8", "8", "unsigned-integer", 0, false, 1, WavSampleKind::Int, 8},
                      PeerCase{"sox_s16_stereo", "16", "signed-integer", 0, false, 2, WavSampleKind::Int, 16},
                      PeerCase{"sox_s24", "24", "signed-integer", 0, false, 1, WavSampleKind::Int, 24},
                      PeerCase{"sox_s32_stereo", "32", "signed-integer", 0, false, 2, WavSampleKind::Int, 32},
                      PeerCase{"sox_float", "32", "floating-point", 0, false, 1, WavSampleKind::Float, 32},
                      PeerCase{"python_12_bit_plain", nullptr, nullptr, 12, false, 1, WavSampleKind::Int, 12},
                      PeerCase{"python_20_bit_extensible", nullptr, nullptr, 20, true, 2, WavSampleKind::Int, 20}),
    [](auto const& i) { return std::string(i.param.name); });

// A plain PCM header (tag 1) over `data`, with the fields a broken file gets wrong.
std::string wav_bytes_of(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t align,
                         std::string const& data, std::uint32_t declared_data) {
    std::string fmt_chunk;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) fmt_chunk += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(1, 2), put(channels, 2), put(rate, 4), put(std::uint64_t{rate} * align, 4), put(align, 2), put(bits, 2);
    std::string body = "WAVEfmt ";
    for (int i = 0; i < 4; ++i) body += static_cast<char>((16 >> (8 * i)) & 0xff);
    body += fmt_chunk + "data";
    for (int i = 0; i < 4; ++i) body += static_cast<char>((declared_data >> (8 * i)) & 0xff);
    body += data;
    std::string riff = "RIFF";
    for (int i = 0; i < 4; ++i) riff += static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return riff + body;
}

struct BadCase {
    char const* name;
    std::string bytes;
    std::string error;  // after the path is put in for {}
};
void PrintTo(BadCase const& c, std::ostream* os) { *os << c.name; }

class LoadedWavRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(LoadedWavRefuses, BrokenFiles) {
    auto const& c = GetParam();
    auto dir = fs::TempDir::create("loaded-wav-bad");
    ASSERT_TRUE(dir) << dir.error();
    auto const path = dir->path() / "bad.wav";
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto wav = load_wav(path);
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error(), fmt::format(fmt::runtime(c.error), path.string()));
}

INSTANTIATE_TEST_SUITE_P(
    All, LoadedWavRefuses,
    ::testing::Values(
        BadCase{"not_riff", "hello world, no wav here", "failed to open wav '{}': Invalid WAV data: not a RIFF file"},
        BadCase{"zero_channels", wav_bytes_of(0, 16000, 16, 0, "", 0), "wav '{}' has zero channels"},
        BadCase{"zero_rate", wav_bytes_of(1, 0, 16, 2, "", 0), "wav '{}' has zero sample rate"},
        BadCase{"zero_bits", wav_bytes_of(1, 16000, 0, 0, "", 0), "wav '{}' has unsupported bits_per_sample=0."},
        BadCase{"forty_bits", wav_bytes_of(1, 16000, 40, 5, "", 0), "wav '{}' has unsupported bits_per_sample=40."},
        BadCase{"truncated_data", wav_bytes_of(1, 16000, 16, 2, std::string(10, '\1'), 400),
                "failed to read wav '{}': data chunk declares 400 bytes but only 10 follow"},
        BadCase{"half_sample", wav_bytes_of(1, 16000, 16, 2, std::string(9, '\1'), 9),
                "failed to read wav '{}': data ends inside a 2-byte sample"},
        BadCase{"half_frame", wav_bytes_of(2, 16000, 16, 4, std::string(6, '\1'), 6),
                "wav '{}' has incomplete integer frame data"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(LoadedWav, MissingFileAndBadRanges) {
    auto dir = fs::TempDir::create("loaded-wav-range");
    ASSERT_TRUE(dir) << dir.error();
    auto const path = dir->path() / "x.wav";
    auto missing = load_wav(path);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to open wav '" + path.string() + "': ")) << missing.error();

    std::ofstream(path, std::ios::binary) << wav_bytes_of(1, 8000, 16, 2, std::string(8, '\2'), 8);
    auto wav = load_wav(path);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(std::get<std::vector<std::int32_t>>(wav->samples), (std::vector<std::int32_t>(4, 0x0202)));
    auto const out = dir->path() / "out.wav";
    EXPECT_EQ(write_wav_frames(out, *wav, 3, 3).error(), "invalid wav trim frame range start=3 end=3");
    EXPECT_EQ(write_wav_frames(out, *wav, 1, 9).error(),
              "failed to create wav '" + out.string() + "': frame 9 lies past the 4 frames at hand");
    EXPECT_FALSE(stdfs::exists(out));
    ASSERT_TRUE(write_wav_frames(out, *wav, 1, 3));
    auto again = load_wav(out);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->frame_count(), 2u);
}

}  // namespace
}  // namespace platform::audio
