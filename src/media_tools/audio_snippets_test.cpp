#include "src/media_tools/audio_snippets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "src/media_tools/media_test_support.h"

namespace fendra::audio_snippets {
namespace {

namespace fs = std::filesystem;

SourceSlice cut(uint64_t offset_ms, uint64_t duration_ms) {
    return {.source_offset_ms = offset_ms, .duration_ms = duration_ms, .silence = false, .afix_path = {}};
}
SourceSlice gap(uint64_t duration_ms) {
    return {.source_offset_ms = 0, .duration_ms = duration_ms, .silence = true, .afix_path = {}};
}
SourceSlice afix(uint64_t offset_ms, uint64_t duration_ms, std::string path) {
    return {.source_offset_ms = offset_ms, .duration_ms = duration_ms, .silence = false, .afix_path = std::move(path)};
}

TEST(SnippetFilterScript, ExactText) {
    std::vector<SourceSlice> slices{cut(1500, 250), gap(1000), afix(20, 5, " /a.wav "), afix(7, 1, "  ")};
    EXPECT_EQ(snippet_filter_script(slices, {"/a.wav"}, 16000),
              "[0:a]atrim=start=1.500:end=1.750,asetpts=PTS-STARTPTS[s0];"
              "anullsrc=r=16000:cl=mono,atrim=start=0:end=1.000,asetpts=PTS-STARTPTS[s1];"
              "[1:a]atrim=start=0.020:end=0.025,asetpts=PTS-STARTPTS[s2];"
              "[0:a]atrim=start=0.007:end=0.008,asetpts=PTS-STARTPTS[s3];"
              "[s0][s1][s2][s3]concat=n=4:v=0:a=1[out]");
}

struct SliceCase {
    char const* name;
    std::string_view text;
    std::string error;
};

class ReadSourceSlice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(ReadSourceSlice, Table) {
    auto const& c = GetParam();
    auto r = platform::json::read_text<SourceSlice>(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, ReadSourceSlice,
    ::testing::Values(SliceCase{"minimal", R"({"sourceOffsetMs":5,"durationMs":10})", ""},
                      SliceCase{"full", R"({"sourceOffsetMs":5,"durationMs":10,"silence":true,"afixPath":null})", ""},
                      SliceCase{"missing_offset", R"({"durationMs":10})", "missing field `sourceOffsetMs`"},
                      SliceCase{"missing_duration", R"({"sourceOffsetMs":1})", "missing field `durationMs`"},
                      SliceCase{"duplicate", R"({"sourceOffsetMs":1,"durationMs":2,"durationMs":3})",
                                "duplicate field `durationMs`"},
                      SliceCase{"negative", R"({"sourceOffsetMs":-1,"durationMs":2})", "invalid value: integer `-1`"},
                      SliceCase{"fraction", R"({"sourceOffsetMs":1.5,"durationMs":2})", "invalid type: floating point"}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(ReadSourceSliceValues, Defaults) {
    auto r = platform::json::read_value<SourceSlice>(platform::json::Json::parse(R"({"sourceOffsetMs":5,"durationMs":10})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source_offset_ms, 5u);
    EXPECT_EQ(r->duration_ms, 10u);
    EXPECT_FALSE(r->silence);
    EXPECT_FALSE(r->afix_path);
}

TEST(FfmpegFileArg, NoProtocolIsHonoured) {
    EXPECT_EQ(ffmpeg_file_arg("concat:/a|/b"), "file:concat:/a|/b");
    EXPECT_EQ(ffmpeg_file_arg("/p/x.wav"), "file:/p/x.wav");
}

class SnippetMedia : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::install_system_tools();
        auto tmp = platform::fs::TempDir::create("fendra-snippet");
        ASSERT_TRUE(tmp) << tmp.error();
        m_tmp.emplace(std::move(*tmp));
        media_test::make_tone(dir() / "a440.wav", 440, 2.0);
        media_test::make_tone(dir() / "b1000.wav", 1000, 1.0);
    }
    fs::path dir() const { return m_tmp->path(); }
    std::optional<platform::fs::TempDir> m_tmp;
};

TEST_F(SnippetMedia, SlicesSilenceAndAfixBackToBack) {
    auto const out = dir() / "nested" / "snip.wav";
    std::vector<SourceSlice> slices{cut(500, 300), cut(0, 0) /* dropped */, gap(200),
                                    afix(100, 250, (dir() / "b1000.wav").string())};
    auto r = build_snippet_audio_with_cancel(dir() / "a440.wav", slices, out, 16000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::exists(dir() / "nested" / "snip.ff"));

    auto stream = media_test::probe_stream(out);
    EXPECT_EQ(stream.value("sample_rate", ""), "16000");
    EXPECT_EQ(stream.value("channels", 0), 1);
    auto samples = media_test::decode_s16(out);
    ASSERT_EQ(samples.size(), 750u * 16);
    EXPECT_NEAR(media_test::zero_crossings_per_second(samples, 0, 4800, 16000), 880, 20);
    EXPECT_EQ(media_test::peak(samples, 4800 + 16, 8000 - 16), 0);
    EXPECT_NEAR(media_test::zero_crossings_per_second(samples, 8000, 12000, 16000), 2000, 40);
    EXPECT_GT(media_test::peak(samples, 0, 4800), 15000);
}

struct SnippetErrorCase {
    char const* name;
    bool cancelled;
    char const* input;  // relative to the test folder
    std::vector<SourceSlice> slices;
    std::string error;  // "{}" stands for the test folder
};

class SnippetErrorsMedia : public SnippetMedia, public ::testing::WithParamInterface<SnippetErrorCase> {};

TEST_P(SnippetErrorsMedia, Table) {
    auto const& c = GetParam();
    std::atomic<bool> flag{c.cancelled};
    std::ofstream(dir() / "not-audio.wav") << "plain text";
    auto r = build_snippet_audio_with_cancel(dir() / c.input, c.slices, dir() / "out.wav", 16000, &flag);
    ASSERT_FALSE(r);
    auto expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir().string());
    EXPECT_EQ(r.error().substr(0, expected.size()), expected) << r.error();
}

INSTANTIATE_TEST_SUITE_P(
    All, SnippetErrorsMedia,
    ::testing::Values(
        SnippetErrorCase{"cancel_first", true, "missing.wav", {}, "cancelled"},
        SnippetErrorCase{"missing_input", false, "missing.wav", {cut(0, 10)}, "audio input not found: {}/missing.wav"},
        SnippetErrorCase{"no_slices", false, "a440.wav", {}, "no source slices provided for snippet"},
        SnippetErrorCase{"all_zero", false, "a440.wav", {cut(0, 0), cut(5, 0)}, "all source slices have zero duration"},
        SnippetErrorCase{"ffmpeg_fails", false, "not-audio.wav", {cut(0, 10)}, "ffmpeg failed for snippet: "}),
    [](auto const& row) { return std::string(row.param.name); });

TEST_F(SnippetMedia, CancelKillsFfmpegPromptly) {
    // Eleven hours of silence keep ffmpeg busy for as long as we like.
    std::atomic<bool> cancel{false};
    platform::Result<void> result;
    std::thread worker([&] {
        result = build_snippet_audio_with_cancel(dir() / "a440.wav", {gap(11 * 3600 * 1000)}, dir() / "out.wav",
                                                 16000, &cancel);
    });
    // ffmpeg is running once its output (a temporary beside out.wav) exists.
    auto writing = [&] {
        std::error_code error;
        for (auto const& entry : fs::directory_iterator(dir(), error)) {
            auto const name = entry.path().filename().string();
            if (name.starts_with(".out.") && name.ends_with(".tmp.wav")) return true;
        }
        return false;
    };
    for (int i = 0; i < 2000 && !writing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(writing()) << "ffmpeg never started writing";
    auto const cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
    worker.join();
    auto const elapsed = std::chrono::steady_clock::now() - cancelled_at;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_LT(ms, 250) << "cancel took " << ms << " ms";
    RecordProperty("cancel_ms", static_cast<int>(ms));
    // Neither the partial output nor the script of a result that does not exist is left.
    EXPECT_FALSE(writing());
    EXPECT_FALSE(fs::exists(dir() / "out.wav"));
    EXPECT_FALSE(fs::exists(dir() / "out.ff"));
}

// Inputs that are not plain files are refused before ffmpeg starts: a FIFO would hang it, a
// device or a folder is no media, and a protocol name is only a file name.
TEST_F(SnippetMedia, InputsMustBeRegularFiles) {
    auto const fifo = dir() / "stalled.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir() / "folder.wav");
    struct Case {
        fs::path input;
        std::optional<std::string> afix;
        std::string error;
    };
    Case const cases[] = {
        {fifo, {}, fmt::format("'{}' is not a regular file", fifo.string())},
        {"/dev/zero", {}, "'/dev/zero' is not a regular file"},
        {dir() / "folder.wav", {}, fmt::format("'{}' is not a regular file", (dir() / "folder.wav").string())},
        {dir() / "a440.wav", fifo.string(), fmt::format("'{}' is not a regular file", fifo.string())},
        {dir() / "a440.wav", "/dev/zero", "'/dev/zero' is not a regular file"},
        {dir() / "a440.wav", "concat:" + (dir() / "a440.wav").string(),
         fmt::format("audio input not found: concat:{}", (dir() / "a440.wav").string())},
        {"http://127.0.0.1:9/a.wav", {}, "audio input not found: http://127.0.0.1:9/a.wav"},
    };
    for (auto const& c : cases) {
        auto const started = std::chrono::steady_clock::now();
        std::vector<SourceSlice> slices{cut(0, 100)};
        if (c.afix) slices.push_back(afix(0, 100, *c.afix));
        auto r = build_snippet_audio_with_cancel(c.input, slices, dir() / "out.wav", 16000);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.input;
        EXPECT_FALSE(fs::exists(dir() / "out.ff")) << c.input;
    }
}

// A playlist inside a regular file may name other protocols; ffmpeg is told to open none of them.
TEST_F(SnippetMedia, NestedOpensStayOnTheFileProtocol) {
    auto const playlist = dir() / "list.m3u8";
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n";
    auto r = build_snippet_audio_with_cancel(playlist, {cut(0, 100)}, dir() / "out.wav", 16000);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not on whitelist"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace fendra::audio_snippets
