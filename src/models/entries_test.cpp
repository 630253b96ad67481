#include "src/models/entries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/fs/temp_dir.h"
#include "src/models/storage.h"

namespace fendra::models {
namespace {

struct SizeCase {
    char const* name;
    double mb;
    char const* text;
};

class FormatSizeMb : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSizeMb, Table) { EXPECT_EQ(format_size_mb(GetParam().mb), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    All, FormatSizeMb,
    ::testing::Values(SizeCase{"gb_one_decimal", 2510, "2.5 GB"},
                      SizeCase{"gb_whole_above_ten", 24703, "25 GB"},
                      SizeCase{"exactly_one_gb", 1000, "1 GB"}, SizeCase{"rounds_half_up", 1050, "1.1 GB"},
                      SizeCase{"rounds_to_whole", 1950, "2 GB"},
                      SizeCase{"mb_rounds_to_1000", 999.6, "1000 MB"},
                      SizeCase{"rounds_up_to_ten", 9950, "10 GB"},
                      SizeCase{"stays_below_ten", 9949, "9.9 GB"}, SizeCase{"fraction_mb", 49.19, "49 MB"},
                      SizeCase{"below_half", 0.4, "0 MB"}, SizeCase{"negative", -1, "\xE2\x80\x93"},
                      SizeCase{"not_a_number", std::numeric_limits<double>::quiet_NaN(), "\xE2\x80\x93"}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(SlugForModel, Cases) {
    EXPECT_EQ(slug_for_model("org/model-v3.1"), "org_model_v3_1");
    EXPECT_EQ(slug_for_model("__a--b__"), "a__b");
    EXPECT_EQ(slug_for_model("\xC3\x9Cn\xC3\xAF"), "n");
    EXPECT_EQ(slug_for_model(""), "");
}

TEST(ModelSourceLabel, AddressThenHubThenId) {
    ModelMetadata m{.id = "own-id", .name = "n", .license = "l"};
    EXPECT_EQ(model_source_label(m), "own-id");
    m.huggingface = "  org/repo ";
    EXPECT_EQ(model_source_label(m), "org/repo");
    EXPECT_TRUE(model_uses_huggingface(m));
    m.url = "///";
    EXPECT_EQ(model_source_label(m), "org/repo");
    EXPECT_TRUE(model_uses_huggingface(m));
    m.url = " https://host/models/x/ ";
    EXPECT_EQ(model_source_label(m), "https://host/models/x");
    EXPECT_FALSE(model_uses_huggingface(m));
    m.url.reset();
    m.huggingface = "   ";
    EXPECT_FALSE(model_uses_huggingface(m));
}

ModelGroupResolved two_member_group() {
    ModelGroupResolved g{.id = "grp", .impl = {"tarnik"}, .models = {}, .preferred = true, .rating = 4};
    g.models.push_back({.id = "first",
                        .type = "f5tts",
                        .metadata = {.id = "first",
                                     .name = "First",
                                     .license = "MIT",
                                     .huggingface = "org/first",
                                     .revision = "1",
                                     .size = 3},
                        .primary = false});
    g.models.push_back({.id = "second",
                        .type = "vocos",
                        .metadata = {.id = "second",
                                     .name = "Second",
                                     .license = "apache-2.0",
                                     .url = "https://host/x/",
                                     .revision = "1",
                                     .size = 57.5},
                        .primary = true});
    return g;
}

TEST(ModelEntryFromGroup, PrimarySuppliesTextsAndPendingCountsMissingMembers) {
    auto dir = platform::fs::TempDir::create("entries").value();
    auto group = two_member_group();
    auto entry = model_entry_with_state(group, dir.path()).value();
    EXPECT_EQ(entry.name, "Second");
    EXPECT_EQ(entry.huggingface, "https://host/x");
    EXPECT_EQ(entry.slug, "https___host_x");
    EXPECT_EQ(entry.languages, "\xE2\x80\x93");
    EXPECT_TRUE(entry.requires_auth);
    EXPECT_EQ(entry.size, "61 MB");
    EXPECT_EQ(entry.pending_download_size, "61 MB");
    EXPECT_FALSE(entry.downloaded);

    ASSERT_TRUE(write_model_revision_file(dir.path() / "models" / "second", "1"));
    entry = model_entry_with_state(group, dir.path()).value();
    EXPECT_EQ(entry.pending_download_size, "3 MB");
    EXPECT_FALSE(entry.members[0].downloaded);
    EXPECT_TRUE(entry.members[1].downloaded);

    ASSERT_TRUE(write_model_revision_file(dir.path() / "models" / "first", " 1 "));
    entry = model_entry_with_state(group, dir.path()).value();
    EXPECT_TRUE(entry.downloaded);
    EXPECT_EQ(
        to_json(entry).dump(),
        R"({"id":"grp","name":"Second","huggingface":"https://host/x","requires_auth":true,"size":"61 MB",)"
        R"("license":"apache-2.0","languages":"–","rating":4,"preferred":true,"slug":"https___host_x",)"
        R"("downloaded":true,"pending_download_size":null,"members":[{"id":"first","name":"First",)"
        R"("license":"MIT","size":"3 MB","downloaded":true},{"id":"second","name":"Second",)"
        R"("license":"apache-2.0","size":"58 MB","downloaded":true}]})");
}

TEST(ModelEntryFromGroup, EmptyGroupAndZeroSizeMissingMember) {
    auto dir = platform::fs::TempDir::create("entries").value();
    ModelGroupResolved empty{.id = "none"};
    EXPECT_FALSE(model_entry_from_group(empty, false, dir.path()));
    auto group = two_member_group();
    group.models.resize(1);
    group.models[0].metadata.size = 0;
    EXPECT_EQ(model_entry_from_group(group, false, dir.path())->pending_download_size, std::nullopt);
}

}  // namespace
}  // namespace fendra::models
