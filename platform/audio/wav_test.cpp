#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/audio/wav_reader.h"
#include "platform/audio/wav_writer.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"

namespace platform::audio {
namespace {

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
            static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}
std::string chunk(std::string_view id, std::string_view body, bool pad = true) {
    std::string out = std::string(id) + le32(static_cast<std::uint32_t>(body.size())) + std::string(body);
    if (pad && body.size() % 2) out += '\0';
    return out;
}
std::string riff(std::string_view chunks) {
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks);
}
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     std::optional<std::uint16_t> block_align = {}) {
    std::uint16_t align = block_align.value_or(static_cast<std::uint16_t>(channels * bits / 8));
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}
constexpr char kGuidTail[] = "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
std::string extensible_body(std::uint16_t sub_tag, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits, std::uint16_t valid_bits, std::uint32_t mask) {
    return fmt_body(0xFFFE, channels, rate, bits) + le16(22) + le16(valid_bits) + le32(mask) + le16(sub_tag) +
           std::string(kGuidTail, 14);
}
std::string wav(std::string_view fmt, std::string_view data) {
    return riff(chunk("fmt ", fmt) + chunk("data", data));
}
std::string bytes(std::initializer_list<int> v) {
    std::string out;
    for (int b : v) out += static_cast<char>(b);
    return out;
}
std::string floats(std::initializer_list<float> v) {
    std::string out(v.size() * 4, '\0');
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
}

struct DecodeCase {
    char const* name;
    std::string file;
    WavSampleFormat format;
    std::uint16_t channels;
    std::vector<float> samples;
};

void PrintTo(DecodeCase const& c, std::ostream* os) { *os << c.name; }

class WavDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WavDecode, Values) {
    auto const& c = GetParam();
    auto r = decode_wav(c.file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->format.sample_format, c.format);
    EXPECT_EQ(r->format.channels, c.channels);
    EXPECT_EQ(r->format.sample_rate_hz, 8000u);
    EXPECT_EQ(r->samples, c.samples);
}

INSTANTIATE_TEST_SUITE_P(
    All, WavDecode,
    ::testing::Values(
        DecodeCase{"u8",
                   wav(fmt_body(1, 1, 8000, 8), bytes({0, 128, 255, 64})),
                   WavSampleFormat::PcmU8,
                   1,
                   {-1.0f, 0.0f, 127 / 128.0f, -0.5f}},
        DecodeCase{"s16_stereo",
                   wav(fmt_body(1, 2, 8000, 16), bytes({0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0xff, 0xff})),
                   WavSampleFormat::PcmS16,
                   2,
                   {-1.0f, 32767 / 32768.0f, 0.5f, -1 / 32768.0f}},
        DecodeCase{"s24",
                   wav(fmt_body(1, 1, 8000, 24),
                       bytes({0, 0, 0x80, 0xff, 0xff, 0x7f, 0, 0, 0x40, 0xff, 0xff, 0xff})),
                   WavSampleFormat::PcmS24,
                   1,
                   {-1.0f, 8388607 / 8388608.0f, 0.5f, -1 / 8388608.0f}},
        DecodeCase{"s32",
                   wav(fmt_body(1, 1, 8000, 32), bytes({0, 0, 0, 0x80, 0, 0, 0, 0x40, 0, 0, 0, 0xc0})),
                   WavSampleFormat::PcmS32,
                   1,
                   {-1.0f, 0.5f, -0.5f}},
        DecodeCase{"f32_three_channels",
                   wav(fmt_body(3, 3, 8000, 32), floats({0.25f, -2.0f, 1e-9f, 0.0f, 1.0f, -1.0f})),
                   WavSampleFormat::Float32,
                   3,
                   {0.25f, -2.0f, 1e-9f, 0.0f, 1.0f, -1.0f}},
        DecodeCase{"extensible_s24",
                   wav(extensible_body(1, 1, 8000, 24, 24, 4), bytes({0, 0, 0x40})),
                   WavSampleFormat::PcmS24,
                   1,
                   {0.5f}},
        DecodeCase{"extensible_f32",
                   wav(extensible_body(3, 2, 8000, 32, 32, 3), floats({0.5f, -0.5f})),
                   WavSampleFormat::Float32,
                   2,
                   {0.5f, -0.5f}},
        // 20 valid bits in a 24-bit container: the container value is what counts.
        DecodeCase{"extensible_20_in_24",
                   wav(extensible_body(1, 1, 8000, 24, 20, 0), bytes({0xf0, 0xff, 0x3f})),
                   WavSampleFormat::PcmS24,
                   1,
                   {0x3ffff0 / 8388608.0f}},
        DecodeCase{"unknown_and_odd_chunks_skipped",
                   riff(chunk("JUNK", "abc") + chunk("fmt ", fmt_body(1, 1, 8000, 16)) +
                        chunk("LIST", "INFOx") + chunk("data", bytes({0, 0x40})) + chunk("id3 ", "tail")),
                   WavSampleFormat::PcmS16,
                   1,
                   {0.5f}},
        DecodeCase{"fmt_after_data",
                   riff(chunk("data", bytes({0, 0x40})) + chunk("fmt ", fmt_body(1, 1, 8000, 16))),
                   WavSampleFormat::PcmS16,
                   1,
                   {0.5f}},
        DecodeCase{"odd_u8_data_missing_final_pad",
                   riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + chunk("data", bytes({255}), false)),
                   WavSampleFormat::PcmU8,
                   1,
                   {127 / 128.0f}},
        DecodeCase{"streamed_unknown_data_size",
                   "RIFF" + le32(0xFFFFFFFF) + "WAVE" + chunk("fmt ", fmt_body(1, 1, 8000, 16)) + "data" +
                       le32(0xFFFFFFFF) + bytes({0, 0x40, 0, 0xc0}),
                   WavSampleFormat::PcmS16,
                   1,
                   {0.5f, -0.5f}},
        DecodeCase{"partial_last_frame_dropped",
                   wav(fmt_body(1, 2, 8000, 16), bytes({0, 0x40, 0, 0xc0, 0, 0x20})),
                   WavSampleFormat::PcmS16,
                   2,
                   {0.5f, -0.5f}},
        DecodeCase{"empty_data", wav(fmt_body(1, 1, 8000, 16), ""), WavSampleFormat::PcmS16, 1, {}},
        // Trailing bytes past the RIFF size (appended tags) are not chunks of this file.
        DecodeCase{"bytes_after_riff_end",
                   wav(fmt_body(1, 1, 8000, 16), bytes({0, 0x40})) + "TAG\xff\xff\xff\xff",
                   WavSampleFormat::PcmS16,
                   1,
                   {0.5f}}),
    [](auto const& i) { return std::string(i.param.name); });

struct RejectCase {
    char const* name;
    std::string file;
    std::string error;
};

void PrintTo(RejectCase const& c, std::ostream* os) { *os << c.name; }

class WavReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(WavReject, Error) {
    auto const& c = GetParam();
    auto r = decode_wav(c.file);
    ASSERT_FALSE(r) << "decoded " << r->samples.size() << " samples";
    EXPECT_EQ(r.error(), "Invalid WAV data: " + c.error);
}

INSTANTIATE_TEST_SUITE_P(
    All, WavReject,
    ::testing::Values(
        RejectCase{"empty", "", "0 bytes is too short for a RIFF header"},
        RejectCase{"short", std::string("RIFF\x04\0\0\0WAV", 11), "11 bytes is too short for a RIFF header"},
        RejectCase{"not_riff", "OggS" + std::string(20, '\0'), "not a RIFF file"},
        RejectCase{"rifx", "RIFX" + le32(4) + "WAVE", "big-endian RIFX files are not supported"},
        RejectCase{"not_wave", "RIFF" + le32(4) + "AVI ", "RIFF file is not of type WAVE"},
        RejectCase{"no_chunks", riff(""), "no fmt chunk"},
        RejectCase{"no_data", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16))), "no data chunk"},
        RejectCase{"no_fmt", riff(chunk("data", "abcd")), "no fmt chunk"},
        RejectCase{"short_fmt", wav(fmt_body(1, 1, 8000, 16).substr(0, 14), ""),
                "fmt chunk is 14 bytes, at least 16 are needed"},
        RejectCase{"mp3_tag", wav(fmt_body(0x55, 1, 8000, 16), ""), "unsupported format tag 0x0055"},
        RejectCase{"pcm_12_bit", wav(fmt_body(1, 1, 8000, 12, 2), ""), "unsupported PCM sample size of 12 bits"},
        RejectCase{"float_64_bit", wav(fmt_body(3, 1, 8000, 64), ""),
                "unsupported float sample size of 64 bits"},
        RejectCase{"zero_channels", wav(fmt_body(1, 0, 8000, 16, 2), ""), "zero channels"},
        RejectCase{"zero_rate", wav(fmt_body(1, 1, 0, 16), ""), "zero sample rate"},
        RejectCase{"lying_block_align", wav(fmt_body(1, 2, 8000, 16, 2), "abcd"),
                "block align 2 does not match 2 channels of 16-bit samples"},
        RejectCase{"truncated_data", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + "data" + le32(100) + "abcd"),
                "data chunk declares 100 bytes but only 4 follow"},
        RejectCase{"truncated_other_chunk", riff("LIST" + le32(0xFFFFFFF0) + "abcd"),
                "'LIST' chunk declares 4294967280 bytes but only 4 follow"},
        RejectCase{"truncated_fmt", riff("fmt " + le32(16) + "abcd"),
                "'fmt ' chunk declares 16 bytes but only 4 follow"},
        RejectCase{"binary_chunk_id", riff(std::string("\x01\x02\x03\x04", 4) + le32(9)),
                "'\?\?\?\?' chunk declares 9 bytes but only 0 follow"},
        RejectCase{"two_fmt",
                riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + chunk("fmt ", fmt_body(1, 1, 8000, 16))),
                "more than one fmt chunk"},
        RejectCase{"two_data", riff(chunk("data", "ab") + chunk("data", "cd")), "more than one data chunk"},
        RejectCase{"extensible_short", wav(fmt_body(0xFFFE, 1, 8000, 16) + le16(0), ""),
                "extensible fmt chunk is 18 bytes, at least 40 are needed"},
        RejectCase{"extensible_bad_guid", wav(extensible_body(1, 1, 8000, 16, 16, 4).substr(0, 39) + "X", ""),
                "unknown sub-format GUID in extensible fmt chunk"},
        RejectCase{"extensible_valid_bits_too_many", wav(extensible_body(1, 1, 8000, 16, 24, 4), ""),
                "24 valid bits in 16-bit samples"},
        RejectCase{"extensible_small_extra",
                wav(fmt_body(0xFFFE, 1, 8000, 16) + le16(10) + std::string(22, '\0'), ""),
                "extensible fmt chunk declares 10 extra bytes, 22 are needed"}),
    [](auto const& i) { return std::string(i.param.name); });

// Whatever the damage, decoding answers a value or an error and never reads outside the buffer.
TEST(WavDecodeRobust, EveryPrefixAndRandomDamage) {
    std::string good = riff(chunk("LIST", "INFOabc") + chunk("fmt ", extensible_body(1, 2, 8000, 24, 24, 3)) +
                            chunk("data", std::string(60, '\x11')));
    for (std::size_t n = 0; n <= good.size(); ++n) {
        // A copy of exactly n bytes, so a read past the end would hit freed or foreign memory.
        std::string prefix = good.substr(0, n);
        auto r = decode_wav(prefix);
        if (!r) {
            EXPECT_EQ(r.error().rfind("Invalid WAV data: ", 0), 0u) << r.error();
        }
    }
    std::mt19937 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        std::string damaged = good;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] = static_cast<char>(rng());
        damaged.resize(rng() % (damaged.size() + 1));
        auto r = decode_wav(damaged);
        if (r) {
            EXPECT_LE(r->samples.size() * 3, damaged.size());
        }
    }
}

TEST(WavEncode, RoundTripsThroughTheReader) {
    std::vector<float> samples;
    for (int i = 0; i < 3 * 100; ++i) samples.push_back(static_cast<float>(std::sin(i * 0.1) * 0.9));
    auto f32 = encode_wav(samples, 3, 22050, WavWriteFormat::Float32);
    ASSERT_TRUE(f32) << f32.error();
    auto back = decode_wav(*f32);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->format.sample_format, WavSampleFormat::Float32);
    EXPECT_EQ(back->format.channels, 3);
    EXPECT_EQ(back->format.sample_rate_hz, 22050u);
    EXPECT_EQ(back->samples, samples);

    auto s16 = encode_wav(samples, 3, 22050, WavWriteFormat::PcmS16);
    ASSERT_TRUE(s16) << s16.error();
    EXPECT_EQ(s16->size(), 44u + samples.size() * 2);
    back = decode_wav(*s16);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->format.sample_format, WavSampleFormat::PcmS16);
    ASSERT_EQ(back->samples.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(back->samples[i], samples[i], 0.5 / 32768);
    // Values that came from 16-bit samples are written back bit for bit.
    auto again = encode_wav(back->samples, 3, 22050, WavWriteFormat::PcmS16);
    EXPECT_EQ(*again, *s16);
}

TEST(WavEncode, SixteenBitRoundingAndClipping) {
    std::vector<float> in = {1.0f, -1.0f,    2.0f,      -2.0f,        0.5f,        -0.5f,
                             NAN,  INFINITY, -INFINITY, 0.4f / 32768, 0.6f / 32768};
    auto file = encode_wav(in, 1, 8000, WavWriteFormat::PcmS16);
    ASSERT_TRUE(file) << file.error();
    std::vector<std::int16_t> got(in.size());
    std::memcpy(got.data(), file->data() + 44, got.size() * 2);
    EXPECT_EQ(got, (std::vector<std::int16_t>{32767, -32768, 32767, -32768, 16384, -16384, 0, 32767, -32768,
                                              0, 1}));
}

TEST(WavEncode, RejectsImpossibleShapes) {
    std::vector<float> three(3, 0.0f);
    EXPECT_EQ(encode_wav(three, 0, 8000, WavWriteFormat::PcmS16).error(), "Cannot write WAV: zero channels");
    EXPECT_EQ(encode_wav(three, 1, 0, WavWriteFormat::PcmS16).error(), "Cannot write WAV: zero sample rate");
    EXPECT_EQ(encode_wav(three, 2, 8000, WavWriteFormat::PcmS16).error(),
              "Cannot write WAV: 3 samples are not a whole number of 2-channel frames");
    EXPECT_EQ(encode_wav({}, 20000, 8000, WavWriteFormat::Float32).error(),
              "Cannot write WAV: 20000 channels do not fit a WAV frame");
    EXPECT_TRUE(encode_wav({}, 2, 8000, WavWriteFormat::Float32));
}

TEST(WavFile, WriteAndReadBack) {
    auto dir = fs::TempDir::create("wav");
    ASSERT_TRUE(dir) << dir.error();
    auto path = dir->path() / "out.wav";
    std::vector<float> samples = {0.0f, 0.25f, -0.25f, 0.5f};
    ASSERT_TRUE(write_wav_file(path, samples, 2, 16000, WavWriteFormat::Float32));
    auto back = read_wav_file(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->samples, samples);
    EXPECT_EQ(back->frame_count(), 2u);
    EXPECT_DOUBLE_EQ(back->duration_seconds(), 2.0 / 16000);

    EXPECT_EQ(
        write_wav_file(path, samples, 3, 16000, WavWriteFormat::PcmS16).error(),
        fmt::format("Failed to write WAV file '{}': Cannot write WAV: 4 samples are not a whole number of "
                    "3-channel frames",
                    path.string()));
    EXPECT_TRUE(read_wav_file(path));  // the failed write left the earlier file

    ASSERT_TRUE(fs::write_file_atomic(path, "RIFF"));
    EXPECT_EQ(read_wav_file(path).error(),
              fmt::format("Failed to read WAV file '{}': Invalid WAV data: 4 bytes is "
                          "too short for a RIFF header",
                          path.string()));
    auto missing = dir->path() / "missing.wav";
    EXPECT_EQ(read_wav_file(missing).error(),
              fmt::format("Failed to read '{}': No such file or directory", missing.string()));
}

}  // namespace
}  // namespace platform::audio

namespace platform::audio {
namespace {

std::string file_bytes(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WavFileWriter, WritesInBlocksWhatEncodeWavWritesAtOnce) {
    auto dir = *fs::TempDir::create("wav-stream");
    std::vector<float> samples = {0.0f, 0.25f, -0.25f, 0.5f, 1.0f, -1.0f};
    for (auto format : {WavWriteFormat::PcmS16, WavWriteFormat::Float32}) {
        auto path = dir.path() / (format == WavWriteFormat::Float32 ? "f32.wav" : "s16.wav");
        auto w = WavFileWriter::create(path, 2, 16000, format);
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(w->append(std::span(samples).first(2)));
        ASSERT_TRUE(w->append(std::span(samples).subspan(2)));
        EXPECT_FALSE(std::filesystem::exists(path));  // nothing at the target until finished
        ASSERT_TRUE(w->finish());
        EXPECT_EQ(file_bytes(path), *encode_wav(samples, 2, 16000, format));
    }
    // Three channels in the extensible form: tag 0xFFFE, mask 7, PCM sub-format; the reader agrees.
    auto path = dir.path() / "three.wav";
    auto w = WavFileWriter::create(path, 3, 8000, WavWriteFormat::PcmS16, WavHeaderStyle::ExtensibleAboveTwoChannels);
    ASSERT_TRUE(w);
    std::vector<std::int16_t> pcm = {1, 2, 3, -1, -2, -3};
    ASSERT_TRUE(w->append_s16(pcm));
    ASSERT_TRUE(w->finish());
    auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 68u + 12);
    EXPECT_EQ(static_cast<unsigned char>(bytes[20]), 0xFE);
    EXPECT_EQ(static_cast<unsigned char>(bytes[40]), 7);
    auto back = read_wav_file(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->format.extensible);
    EXPECT_EQ(back->frame_count(), 2u);
    EXPECT_FLOAT_EQ(back->samples[3], -1.0f / 32768);
}

TEST(WavFileWriter, RefusesWhatAHeaderCannotHoldAndLeavesNothingBehind) {
    auto dir = *fs::TempDir::create("wav-stream");
    auto path = dir.path() / "out.wav";
    EXPECT_EQ(WavFileWriter::create(path, 0, 8000, WavWriteFormat::PcmS16).error(), "Cannot write WAV: zero channels");
    EXPECT_EQ(WavFileWriter::create(path, 2, 0, WavWriteFormat::PcmS16).error(), "Cannot write WAV: zero sample rate");
    EXPECT_EQ(WavFileWriter::create(path, 40000, 8000, WavWriteFormat::PcmS16).error(),
              "Cannot write WAV: 40000 channels do not fit a WAV frame");
    // The byte rate field is 32 bits: it once wrapped silently.
    EXPECT_EQ(encode_wav({}, 2, 2000000000u, WavWriteFormat::PcmS16).error(),
              "Cannot write WAV: 2000000000 Hz with 4-byte frames exceeds the byte rate a WAV header can hold");
    EXPECT_EQ(WavFileWriter::create(dir.path(), 2, 8000, WavWriteFormat::PcmS16).error(),
              fmt::format("'{}' is a directory", dir.path().string()));
    EXPECT_EQ(max_wav_frames(2, WavWriteFormat::PcmS16), (0xFFFFFFFFull + 8 - 1 - 44) / 4);
    {
        auto w = WavFileWriter::create(path, 1, 8000, WavWriteFormat::PcmS16);
        ASSERT_TRUE(w);
        std::vector<float> one(3, 0.5f);
        ASSERT_TRUE(w->append(one));
    }  // dropped unfinished
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace platform::audio
