// Paths from outside reach libavformat only as regular local files.
#include "platform/media/media_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/audio/wav_writer.h"
#include "platform/fs/temp_dir.h"
#include "platform/media/audio_decode.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace platform::media {
namespace {

struct MediaInputTest : ::testing::Test {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("media-input");
    std::filesystem::path wav() {
        auto p = dir.path() / "tone.wav";
        if (!std::filesystem::exists(p)) {
            std::vector<float> samples(4800, 0.25f);
            EXPECT_TRUE(audio::write_wav_file(p, samples, 1, 48000, audio::WavWriteFormat::PcmS16));
        }
        return p;
    }
};

TEST_F(MediaInputTest, OpensARegularFileAndDecodesIt) {
    auto input = open_media_input(wav());
    ASSERT_TRUE(input) << input.error();
    EXPECT_NE((*input)->get()->iformat, nullptr);
    auto decoded = decode_audio(wav(), {}, 48000, 1);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->frames, 4800u);
}

TEST_F(MediaInputTest, RefusesFifosDevicesAndDirectoriesWithoutOpeningThem) {
    auto fifo = dir.path() / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto link = dir.path() / "link-to-pipe.wav";
    std::filesystem::create_symlink(fifo, link);
    for (std::filesystem::path p : {fifo, link, std::filesystem::path("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(p.string());
        auto t0 = std::chrono::steady_clock::now();
        auto input = open_media_input(p);
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error(), "'" + p.string() + "' is not a regular file");
        auto decoded = decode_audio(p, {}, 48000, 2);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), "failed to load audio tracks for '" + p.string() + "': '" + p.string() +
                                       "' is not a regular file");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
}

TEST_F(MediaInputTest, ProtocolNamesAreOrdinaryFileNames) {
    std::string const real = wav().string();
    for (std::string p : std::vector<std::string>{"http://127.0.0.1:9/x.wav", "tcp://127.0.0.1:9", "concat:" + real + "|" + real,
                          "subfile,,start,0,end,100,,:" + real, "file:" + real, "pipe:0"}) {
        SCOPED_TRACE(p);
        auto input = open_media_input(p);
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error(), "No such file or directory");
    }
    // A file really named like a protocol is read as that file.
    auto odd = dir.path() / "concat:x.wav";
    std::filesystem::copy_file(wav(), odd);
    auto input = open_media_input(odd);
    ASSERT_TRUE(input) << input.error();
}

TEST_F(MediaInputTest, ADemuxerCannotOpenFurtherFiles) {
    // A playlist that names a real local file: libavformat's playlist demuxer would read it.
    auto list = dir.path() / "list.m3u8";
    std::ofstream(list) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.1,\n" << wav().string()
                        << "\n#EXT-X-ENDLIST\n";
    auto decoded = decode_audio(list, {}, 48000, 1);
    EXPECT_FALSE(decoded && decoded->frames > 0);
    auto concat = dir.path() / "list.ffconcat";
    std::ofstream(concat) << "ffconcat version 1.0\nfile 'tone.wav'\n";
    decoded = decode_audio(concat, {}, 48000, 1);
    EXPECT_FALSE(decoded && decoded->frames > 0);
}

}  // namespace
}  // namespace platform::media
