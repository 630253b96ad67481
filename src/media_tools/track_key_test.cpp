#include "src/media_tools/track_key.h"

#include <climits>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"

namespace fendra::audio_snippets {
namespace {

struct KeyCase {
    char const* name;
    std::string_view key;
    int32_t file_id;
    int32_t stream_id;
    std::string_view error;
};

class ParseTrackKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ParseTrackKey, Table) {
    auto const& c = GetParam();
    auto r = parse_track_key(c.key);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->file_id, c.file_id);
        EXPECT_EQ(r->stream_id, c.stream_id);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, ParseTrackKey,
    ::testing::Values(KeyCase{"plain", "3:1", 3, 1, ""},
                      KeyCase{"negative_and_plus", "-2:+7", -2, 7, ""},
                      KeyCase{"second_colon_ignored", "3:1:junk", 3, 1, ""},
                      KeyCase{"limits", "2147483647:-2147483648", INT32_MAX, INT32_MIN, ""},
                      KeyCase{"bad_file_checked_first", "x", 0, 0, "invalid file id in track_key"},
                      KeyCase{"bad_file_with_colon", "x:1", 0, 0, "invalid file id in track_key"},
                      KeyCase{"empty", "", 0, 0, "invalid file id in track_key"},
                      KeyCase{"no_colon", "12", 0, 0, "invalid track_key"},
                      KeyCase{"empty_stream", "1:", 0, 0, "invalid stream id in track_key"},
                      KeyCase{"stream_overflow", "1:2147483648", 0, 0, "invalid stream id in track_key"},
                      KeyCase{"blank_around", " 1:2", 0, 0, "invalid file id in track_key"},
                      KeyCase{"double_sign", "1:+-2", 0, 0, "invalid stream id in track_key"},
                      KeyCase{"stream_before_second_colon_bad", "1:x:2", 0, 0,
                              "invalid stream id in track_key"}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(EnsureDir, CreatesAncestorsAndFailsWithSystemText) {
    auto tmp = platform::fs::TempDir::create("fendra-ensure-dir");
    ASSERT_TRUE(tmp) << tmp.error();
    auto const out = tmp->path() / "a" / "b" / "out.wav";
    ASSERT_TRUE(ensure_dir(out));
    EXPECT_TRUE(std::filesystem::is_directory(tmp->path() / "a" / "b"));
    EXPECT_TRUE(ensure_dir("bare-name.wav"));

    std::ofstream(tmp->path() / "file") << "x";
    auto r = ensure_dir(tmp->path() / "file" / "sub" / "out.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory");
}

}  // namespace
}  // namespace fendra::audio_snippets
