#include "src/export/export_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/temp_dir.h"
#include "src/media_tools/temp_files.h"

namespace fendra::media_export {
namespace {

namespace fs = std::filesystem;

struct OutputCase {
    char const* name;
    char const* project;
    std::optional<std::string> output;
    char const* default_name;
    char const* expected;  // empty: error
    char const* error = "";
};

void PrintTo(OutputCase const& c, std::ostream* os) { *os << c.name; }

class ExportOutputPath : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ExportOutputPath, Table) {
    auto const& c = GetParam();
    auto r = resolve_output_path(c.project, c.output, c.default_name);
    if (std::string(c.expected).empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->string(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, ExportOutputPath,
    ::testing::Values(
        OutputCase{"relative_joined", "/p", "clip.m4a", "export.wav", "/p/clip.m4a"},
        OutputCase{"trimmed", "  /p ", " clip.m4a\t", "export.wav", "/p/clip.m4a"},
        OutputCase{"absolute_kept", "/p", "/elsewhere/a.wav", "export.wav", "/elsewhere/a.wav"},
        OutputCase{"absolute_without_project", "", "/elsewhere/a.wav", "export.wav", "/elsewhere/a.wav"},
        OutputCase{"omitted_default_in_out", "/p", std::nullopt, "export.wav", "/p/out/export.wav"},
        OutputCase{"blank_is_omitted", "/p", "   ", "export.mp4", "/p/out/export.mp4"},
        // A Windows-style absolute text names nothing absolute here: it stays inside the project.
        OutputCase{"drive_letter_inside_project", "/p", "C:\\out\\a.mp4", "export.mp4", "/p/C:\\out\\a.mp4"},
        OutputCase{"unc_inside_project", "/p", "\\\\share\\a.mp4", "export.mp4", "/p/\\\\share\\a.mp4"},
        OutputCase{"drive_letter_without_project", "", "C:\\a.mp4", "export.mp4", "",
                   "project_path is required when output_path is relative"},
        OutputCase{"relative_without_project", " ", "a.wav", "export.wav", "",
                   "project_path is required when output_path is relative"},
        OutputCase{"omitted_without_project", "", std::nullopt, "export.wav", "",
                   "project_path is required when output_path is omitted"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ExportTempPaths, NamesBesideTheOutput) {
    std::string_view const t = "77.123";
    EXPECT_EQ(temp_audio_export_path("/p/clip.m4a", t), fs::path("/p/.clip.previewserve-audio.77.123.tmp.wav"));
    EXPECT_EQ(temp_output_path("/p/clip.m4a", "audio", t), fs::path("/p/.clip.previewserve-audio.77.123.tmp.m4a"));
    EXPECT_EQ(temp_output_path("/p/clip.m4a", "video", t), fs::path("/p/.clip.previewserve-video.77.123.tmp.m4a"));
    EXPECT_EQ(temp_output_path("/p/clip", "video", t), fs::path("/p/.clip.previewserve-video.77.123.tmp"));
    EXPECT_EQ(temp_output_path("/p/a.b.mp4", "video", t), fs::path("/p/.a.b.previewserve-video.77.123.tmp.mp4"));
    EXPECT_EQ(temp_output_path(fs::path("/p/\xff\xfe.mp4"), "video", t),
              fs::path("/p/.export.previewserve-video.77.123.tmp.mp4"));
    // The M4A rewrite's output never coincides with the WAV it reads, whatever the output is named.
    EXPECT_EQ(temp_output_path("/p/out/export.wav", "audio", t), temp_audio_export_path("/p/out/export.wav", t));
    EXPECT_EQ(temp_output_path_with_extension("/p/out/export.wav", "audio", "m4a", t),
              fs::path("/p/out/.export.previewserve-audio.77.123.tmp.m4a"));
    EXPECT_EQ(output_string(fs::path("/p/a\xff.wav")), "/p/a\xEF\xBF\xBD.wav");
}

TEST(ExportTempPaths, EveryJobGetsItsOwnTemporariesNamingItsProcess) {
    auto dir = platform::fs::TempDir::create("export-temps");
    ASSERT_TRUE(dir) << dir.error();
    fs::path const out = dir->path() / "export.m4a";
    auto a = create_export_temporaries(out, true);
    auto b = create_export_temporaries(out, true);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    for (auto const& t : {*a, *b}) {
        for (auto const& p : {t.wav, t.video, t.audio}) {
            EXPECT_TRUE(fs::is_regular_file(p)) << p;
            EXPECT_EQ(media_temp::temporary_owner(p.filename().string()), ::getpid()) << p;
        }
        EXPECT_NE(t.wav, t.audio);
        EXPECT_EQ(t.audio.extension(), ".m4a");
    }
    EXPECT_NE(a->video, b->video);
    EXPECT_NE(a->wav, b->wav);
}


std::string read_path_bytes(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(fs::path const& p, std::string const& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ExportReplaceFile, RenamesOverAndCreatesTheFolder) {
    auto dir = platform::fs::TempDir::create("replace-file");
    ASSERT_TRUE(dir) << dir.error();
    fs::path src = dir->path() / "new.tmp", dst = dir->path() / "out" / "deep" / "a.wav";
    write(src, "new");
    ASSERT_TRUE(replace_file(src, dst));
    EXPECT_EQ(read_path_bytes(dst), "new");
    EXPECT_FALSE(fs::exists(src));
    write(src, "newer");
    ASSERT_TRUE(replace_file(src, dst));
    EXPECT_EQ(read_path_bytes(dst), "newer");
}

TEST(ExportReplaceFile, ThePlacedFileHasTheModeOfANewFile) {
    auto dir = platform::fs::TempDir::create("replace-file-mode");
    ASSERT_TRUE(dir) << dir.error();
    fs::path src = dir->path() / "new.tmp", dst = dir->path() / "a.wav";
    write(src, "bytes");
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(replace_file(src, dst));
    mode_t const mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(static_cast<unsigned>(fs::status(dst).permissions()), 0666u & ~static_cast<unsigned>(mask));
}

TEST(ExportReplaceFile, AcrossFileSystemsCopiesBesideThenRenames) {
    auto dir = platform::fs::TempDir::create("replace-file-xdev");
    ASSERT_TRUE(dir) << dir.error();
    fs::path src = dir->path() / "new.tmp", dst = dir->path() / "a.wav";
    write(src, "new bytes");
    write(dst, "old bytes");
    auto ops = real_file_ops();
    auto real_rename = ops.rename;
    ops.rename = [&](fs::path const& from, fs::path const& to, std::error_code& ec) {
        if (from == src) ec = std::make_error_code(std::errc::cross_device_link);
        else real_rename(from, to, ec);
    };
    ASSERT_TRUE(replace_file(src, dst, ops));
    EXPECT_EQ(read_path_bytes(dst), "new bytes");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator()), 1);
}

TEST(ExportReplaceFile, FailedCopyKeepsThePreviousOutputWhole) {
    auto dir = platform::fs::TempDir::create("replace-file-fail");
    ASSERT_TRUE(dir) << dir.error();
    fs::path src = dir->path() / "new.tmp", dst = dir->path() / "a.wav";
    write(src, std::string(4096, 'n'));
    std::string const old(10000, 'o');
    write(dst, old);
    ReplaceFileOps ops{
        .rename = [](fs::path const&, fs::path const&, std::error_code& ec) {
            ec = std::make_error_code(std::errc::cross_device_link);
        },
        // A copy that dies halfway (a full disk).
        .copy = [](fs::path const&, fs::path const& to, std::error_code& ec) {
            std::ofstream(to, std::ios::binary) << std::string(100, 'n');
            ec = std::make_error_code(std::errc::no_space_on_device);
        },
    };
    auto r = replace_file(src, dst, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("failed to move temp audio export to {}: rename={}, copy={}", dst.string(),
                                     std::make_error_code(std::errc::cross_device_link).message(),
                                     std::make_error_code(std::errc::no_space_on_device).message()));
    EXPECT_EQ(read_path_bytes(dst), old);
    EXPECT_TRUE(fs::exists(src));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator()), 2);
}

TEST(ExportArtifactGuardTest, RemovesUnlessCommitted) {
    auto dir = platform::fs::TempDir::create("artifact-guard");
    ASSERT_TRUE(dir) << dir.error();
    fs::path a = dir->path() / "a.tmp", b = dir->path() / "missing.tmp";
    write(a, "x");
    { ExportArtifactGuard guard({a, b}); }
    EXPECT_FALSE(fs::exists(a));
    write(a, "x");
    {
        ExportArtifactGuard guard({a});
        guard.commit();
    }
    EXPECT_TRUE(fs::exists(a));
}

}  // namespace
}  // namespace fendra::media_export
