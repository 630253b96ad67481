#include "src/media_tools/media_jobs.h"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "src/media_tools/media_test_support.h"
#include "src/media_tools/waveform_peaks.h"
#include "src/project/project_paths.h"
#include "platform/fs/fs.h"

namespace fendra::media_jobs {
namespace {

namespace fs = std::filesystem;

// A project whose one file holds testsrc2 video, a 440 Hz sine and espeak-ng speech.
class MediaJobsMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_test::install_system_tools();
        auto tmp = platform::fs::TempDir::create("fendra-media-jobs");
        ASSERT_TRUE(tmp) << tmp.error();
        s_tmp = new platform::fs::TempDir(std::move(*tmp));
        auto const d = s_tmp->path();
        fs::create_directories(d / "media");
        media_test::run_tool("/usr/bin/espeak-ng", {"-w", (d / "speech.wav").string(), "hello from the media tools"});
        media_test::run_tool("/usr/bin/ffmpeg",
                             {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:d=3", "-f", "lavfi",
                              "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-i", (d / "speech.wav").string(),
                              "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                              "aac", "-y", (d / "media" / "src.mp4").string()});
    }
    static void TearDownTestSuite() { delete s_tmp; }

    void SetUp() override {
        std::ofstream(dir() / "project.json")
            << R"({"files":[{"id":1,"probed":false,"info":null,"filePath":"media/src.mp4","removed":false}]})";
    }

    static fs::path dir() { return s_tmp->path(); }
    static FileData entry() {
        return FileData{.id = 1, .probed = false, .info = std::nullopt, .file_path = "media/src.mp4", .removed = false,
                        .import_start_ms = std::nullopt, .import_duration_ms = std::nullopt};
    }

    static platform::fs::TempDir* s_tmp;
};

platform::fs::TempDir* MediaJobsMedia::s_tmp = nullptr;

TEST_F(MediaJobsMedia, ProbeMatchesFfprobeAndIsStored) {
    fs::create_directories(dir() / "media");
    ASSERT_TRUE(fs::exists(dir() / "media" / "src.mp4"));
    auto probed = probe_single_file(dir(), entry());
    ASSERT_TRUE(probed) << probed.error();
    ASSERT_TRUE(probed->probed);
    ASSERT_TRUE(probed->info);
    auto const& info = *probed->info;

    auto reference = nlohmann::json::parse(media_test::run_tool(
        "/usr/bin/ffprobe", {"-v", "error", "-of", "json", "-show_format", "-show_streams",
                             (dir() / "media" / "src.mp4").string()}));
    EXPECT_EQ(info.duration, std::llround(std::stod(reference["format"]["duration"].get<std::string>()) * 1000));
    EXPECT_EQ(info.size, int64_t(fs::file_size(dir() / "media" / "src.mp4")));
    EXPECT_EQ(info.bit_rate, reference["format"]["bit_rate"]);
    EXPECT_EQ(info.format_name, reference["format"]["format_name"]);
    ASSERT_EQ(info.streams.size(), 3u);
    EXPECT_EQ(info.streams[0].stream_type, "video");
    EXPECT_EQ(info.streams[0].codec_name, "h264");
    EXPECT_EQ(info.streams[0].width, 320);
    EXPECT_EQ(info.streams[0].height, 240);
    EXPECT_EQ(info.streams[0].fps, "30/1");
    EXPECT_EQ(info.streams[0].pixel_format, reference["streams"][0]["pix_fmt"]);
    for (int i : {1, 2}) {
        auto const& s = info.streams[i];
        EXPECT_EQ(s.id, i);
        EXPECT_EQ(s.stream_type, "audio");
        EXPECT_EQ(s.sample_rate, reference["streams"][i]["sample_rate"]);
        EXPECT_EQ(s.channels, reference["streams"][i]["channels"]);
        EXPECT_FALSE(s.width);
        EXPECT_FALSE(s.fps);
    }
    auto stored = read_project_data(dir());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->files[0], *probed);
}

TEST_F(MediaJobsMedia, ExtractsAudioAndVideoAndRecordsThem) {
    auto probed = probe_single_file(dir(), entry());
    ASSERT_TRUE(probed) << probed.error();
    auto extracted = extract_audio_from_file(dir(), *probed);
    ASSERT_TRUE(extracted) << extracted.error();
    auto stored = read_project_data(dir());
    ASSERT_TRUE(stored) << stored.error();
    auto const& streams = stored->files[0].info->streams;
    ASSERT_TRUE(streams[0].video_extract);
    EXPECT_EQ(streams[0].video_extract->file_path, "extract_1_0.mp4");
    EXPECT_EQ(streams[0].video_extract->width, 320);
    EXPECT_EQ(streams[0].video_extract->fps, "30/1");
    auto video = media_test::probe_stream(dir() / "extract_1_0.mp4");
    EXPECT_EQ(video.value("codec_type", ""), "video");
    EXPECT_EQ(video.value("width", 0), 320);
    for (int i : {1, 2}) {
        ASSERT_TRUE(streams[i].audio_extract);
        EXPECT_EQ(streams[i].audio_extract->sample_rate, 16000);
        EXPECT_EQ(streams[i].audio_extract->file_path, fmt::format("extract_1_{}.wav", i));
        auto audio = media_test::probe_stream(dir() / streams[i].audio_extract->file_path);
        EXPECT_EQ(audio.value("codec_name", ""), "pcm_s16le");
        EXPECT_EQ(audio.value("sample_rate", ""), "16000");
        EXPECT_EQ(audio.value("channels", 0), 1);
    }
    // The sine stream is the sine: about 880 zero crossings a second.
    auto samples = media_test::decode_s16(dir() / "extract_1_1.wav");
    EXPECT_NEAR(media_test::zero_crossings_per_second(samples, 1600, 16000, 16000), 880, 20);

    // Probing again keeps what extraction recorded.
    auto again = probe_single_file(dir(), *extracted);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->info->streams[1].audio_extract);

    auto peaks = ensure_waveforms_for_file(dir(), *again);
    ASSERT_TRUE(peaks) << peaks.error();
    for (char const* name : {"peaks_1_1.json", "peaks_1_1_L0.bin", "peaks_1_2.json", "peaks_1_2_L0.bin"}) {
        EXPECT_TRUE(fs::exists(dir() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(dir() / "peaks_1_0.json"));
    auto loose = ensure_waveform_for_audio_path(dir(), "  extract_1_2.wav ");
    ASSERT_TRUE(loose) << loose.error();
    auto index = platform::json::read_text<waveform::PeakIndex>(*platform::fs::read_file(*loose));
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->samples_file, (dir() / "extract_1_2.wav").string());
    auto stream_index = platform::json::read_text<waveform::PeakIndex>(*platform::fs::read_file(dir() / "peaks_1_1.json"));
    ASSERT_TRUE(stream_index) << stream_index.error();
    EXPECT_EQ(stream_index->samples_file, (dir() / "extract_1_1.wav").string());
    auto other = ensure_waveform_for_audio_path(dir(), "media/src.mp4");
    ASSERT_TRUE(other) << other.error();
    EXPECT_FALSE(platform::json::read_text<waveform::PeakIndex>(*platform::fs::read_file(*other))->samples_file);
}

TEST_F(MediaJobsMedia, Failures) {
    auto missing = entry();
    missing.file_path = "media/none.mp4";
    auto r = probe_single_file(dir(), missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "media file not found: " + (dir() / "media/none.mp4").string());

    auto other = entry();
    other.id = 9;
    r = probe_single_file(dir(), other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File with id 9 not found in project");

    r = extract_audio_from_file(dir(), entry());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file info missing");

    r = probe_single_file(dir() / "nowhere", entry());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "project folder not found: " + (dir() / "nowhere").string());

    std::ofstream(dir() / "media" / "text.mp4") << "not media";
    auto text = entry();
    text.file_path = "media/text.mp4";
    r = probe_single_file(dir(), text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("ffprobe failed: ")) << r.error();
}

// Media named by a project or a page reaches ffprobe and ffmpeg only as a plain file: a FIFO
// would hang the job, a device or a folder is no media.
TEST_F(MediaJobsMedia, OnlyRegularFilesReachTheTools) {
    auto const fifo = dir() / "media" / "stalled.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, error;
    };
    Case const cases[] = {
        {"media/stalled.mp4", fmt::format("'{}' is not a regular file", fifo.string())},
        {"/dev/zero", "'/dev/zero' is not a regular file"},
        {"media", fmt::format("'{}' is not a regular file", (dir() / "media").string())},
    };
    for (auto const& c : cases) {
        auto bad = entry();
        bad.file_path = c.path;
        EXPECT_EQ(probe_single_file(dir(), bad).error(), c.error);
        bad.info = FileProbeInfo{};
        EXPECT_EQ(extract_audio_from_file(dir(), bad).error(), c.error);
        EXPECT_EQ(ensure_waveforms_for_file(dir(), bad).error(), c.error);
        EXPECT_EQ(ensure_waveform_for_audio_path(dir(), c.path).error(), c.error);
    }
    fs::remove(fifo);
}

// A loose audio file's peaks are written only into a project folder, one holding project.json.
TEST_F(MediaJobsMedia, LoosePeaksOnlyIntoAProjectFolder) {
    auto bare = *platform::fs::TempDir::create("fendra-not-a-project");
    auto const speech = (dir() / "speech.wav").string();
    EXPECT_EQ(ensure_waveform_for_audio_path(bare.path(), speech).error(),
              "not a project folder (no project.json): " + bare.path().string());
    EXPECT_EQ(ensure_waveform_for_audio_path("/", speech).error(), "not a project folder (no project.json): /");
    EXPECT_TRUE(fs::is_empty(bare.path()));
    auto ok = ensure_waveform_for_audio_path(dir(), speech);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(fs::path(*ok).parent_path(), dir());
}

TEST(ProbeMapping, MissingKeysGetDefaults) {
    auto info = probe_info_from_ffprobe(R"({"streams":[{"index":0,"codec_type":"video","avg_frame_rate":"0/0",)"
                                        R"("r_frame_rate":"25/1","disposition":{"default":1,"forced":0}}]})",
                                        77);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->duration, 0);
    EXPECT_EQ(info->size, 77);
    EXPECT_EQ(info->bit_rate, "0");
    EXPECT_EQ(info->streams[0].codec_name, "unknown");
    EXPECT_EQ(info->streams[0].fps, "25/1");
    EXPECT_EQ(info->streams[0].is_default, true);
    EXPECT_EQ(info->streams[0].forced, false);
    EXPECT_FALSE(probe_info_from_ffprobe("[", 0));
}

}  // namespace
}  // namespace fendra::media_jobs
