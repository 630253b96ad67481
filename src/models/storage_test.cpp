#include "src/models/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;

ModelInGroup member(std::string id, std::optional<std::string> revision) {
    return {.id = std::move(id),
            .type = "t",
            .metadata = {.id = "m", .name = "n", .license = "l", .revision = revision},
            .primary = true};
}

void write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::fs::write_file_atomic(path, text));
}

struct RevisionCase {
    char const* name;
    std::optional<std::string> stored;  // none: no revision file
    char const* catalogue;
    bool downloaded;
};

class IsModelDownloaded : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(IsModelDownloaded, RevisionTable) {
    auto const& c = GetParam();
    auto dir = platform::fs::TempDir::create("storage").value();
    fs::create_directories(dir.path() / "models" / "w");
    if (c.stored) write(dir.path() / "models" / "w" / kRevisionFileName, *c.stored);
    EXPECT_EQ(is_model_downloaded(dir.path(), member("w", std::string(c.catalogue))), c.downloaded);
}

INSTANTIATE_TEST_SUITE_P(All, IsModelDownloaded,
                         ::testing::Values(RevisionCase{"no_file", std::nullopt, "1", false},
                                           RevisionCase{"same_with_newline", "1\n", "1", true},
                                           RevisionCase{"leading_zero", "01", "1", true},
                                           RevisionCase{"plus_sign", "+1", "1", true},
                                           RevisionCase{"decimal_point", "1.0", "1", false},
                                           RevisionCase{"blank_file", "  \n", "1", false},
                                           RevisionCase{"text_revisions_bytewise", "abc", "abc", true},
                                           RevisionCase{"text_differs", "abc", "ABC", false},
                                           RevisionCase{"blank_catalogue_revision", std::nullopt, "  ", true},
                                           RevisionCase{"huge_numbers_bytewise", "99999999999999999999",
                                                        "99999999999999999999", true}),
                         [](auto const& row) { return std::string(row.param.name); });

TEST(IsModelDownloaded, MissingDirectoryAndFfmpegTools) {
    auto dir = platform::fs::TempDir::create("storage").value();
    EXPECT_FALSE(is_model_downloaded(dir.path(), member("absent", std::nullopt)));
    fs::create_directories(dir.path() / "models" / "present");
    EXPECT_TRUE(is_model_downloaded(dir.path(), member("present", std::nullopt)));

    auto tools = dir.path() / "models" / "ffmpeg-binaries";
    write(tools / "ffmpeg", "x");
    write(tools / kRevisionFileName, "1\n");
    EXPECT_FALSE(is_model_downloaded(dir.path(), member("ffmpeg-binaries", "1")));
    fs::create_directories(tools / "ffprobe");  // a directory is not the tool
    EXPECT_FALSE(is_model_downloaded(dir.path(), member("ffmpeg-binaries", "1")));
    fs::remove(tools / "ffprobe");
    write(tools / "ffprobe", "x");
    EXPECT_TRUE(is_model_downloaded(dir.path(), member("ffmpeg-binaries", "1")));
}

// A FIFO in place of the revision file answers "not downloaded" at once instead of blocking the
// model listing.
TEST(IsModelDownloaded, RevisionFileThatIsAFifo) {
    auto dir = platform::fs::TempDir::create("storage-fifo").value();
    auto model = dir.path() / "models" / "m";
    fs::create_directories(model);
    ASSERT_EQ(::mkfifo((model / kRevisionFileName).c_str(), 0600), 0);
    EXPECT_FALSE(is_model_downloaded(dir.path(), member("m", "1")));
}

TEST(WriteModelRevisionFile, TrimsAndCreatesDirectory) {
    auto dir = platform::fs::TempDir::create("storage").value();
    auto model = dir.path() / "models" / "deep" / "x";
    ASSERT_TRUE(write_model_revision_file(model, "  7 \t"));
    EXPECT_EQ(platform::fs::read_file(model / kRevisionFileName).value(), "7\n");
    ASSERT_TRUE(write_model_revision_file(dir.path() / "models" / "blank", " "));
    EXPECT_FALSE(fs::exists(dir.path() / "models" / "blank"));

    write(dir.path() / "file", "x");
    auto err = write_model_revision_file(dir.path() / "file" / "sub", "1");
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().starts_with("Failed to create model directory '" +
                                        (dir.path() / "file" / "sub").string() + "' for revision file: "))
        << err.error();
}

}  // namespace
}  // namespace fendra::models
