#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/temp_dir.h"
#include "platform/shell/gtk/asset_scope.h"

namespace platform::shell {
namespace {

TEST(AssetScope, ServesOnlyCanonicalFilesUnderTheDataDirectory) {
    auto dir = fs::TempDir::create("asset-scope");
    ASSERT_TRUE(dir);
    auto base = std::filesystem::canonical(dir->path());
    auto data = base / "data";
    std::filesystem::create_directories(data / "projects" / "p1");
    std::filesystem::create_directories(data / "recordings");
    std::ofstream(data / "projects" / "p1" / "clip.mp4") << "video";
    std::ofstream(data / "top.json") << "{}";
    std::ofstream(base / "outside.txt") << "secret";
    std::filesystem::create_directories(base / "data-evil");
    std::ofstream(base / "data-evil" / "x.txt") << "x";
    std::filesystem::create_symlink(base / "outside.txt", data / "escape.txt");
    std::filesystem::create_symlink(base, data / "recordings" / "up");
    std::filesystem::create_symlink(data / "top.json", data / "recordings" / "inside-link.json");

    AssetScope scope({"$APPDATA/**/*", "$APPDATA/projects/**/*"}, data);
    struct Case { char const* name; std::string path; std::optional<std::filesystem::path> served; AssetRefusal refusal; };
    auto d = data.string();
    auto b = base.string();
    Case cases[] = {
        {"project_file", d + "/projects/p1/clip.mp4", data / "projects/p1/clip.mp4", {}},
        {"file_at_top", d + "/top.json", data / "top.json", {}},
        {"link_inside_to_inside", d + "/recordings/inside-link.json", data / "top.json", {}},
        {"redundant_parts", d + "/projects/./p1/../p1/clip.mp4", data / "projects/p1/clip.mp4", {}},
        {"dot_dot_escape", d + "/projects/../../outside.txt", std::nullopt, AssetRefusal::Forbidden},
        {"link_to_outside_file", d + "/escape.txt", std::nullopt, AssetRefusal::Forbidden},
        {"link_to_outside_folder", d + "/recordings/up/outside.txt", std::nullopt, AssetRefusal::Forbidden},
        {"sibling_with_common_prefix", b + "/data-evil/x.txt", std::nullopt, AssetRefusal::Forbidden},
        {"outside_absolute", "/etc/passwd", std::nullopt, AssetRefusal::Forbidden},
        {"the_directory_itself", d, std::nullopt, AssetRefusal::Forbidden},
        {"a_folder_inside", d + "/projects", std::nullopt, AssetRefusal::NotFound},
        {"missing_inside", d + "/nothing.txt", std::nullopt, AssetRefusal::NotFound},
        {"relative", "projects/p1/clip.mp4", std::nullopt, AssetRefusal::Forbidden},
        {"empty", "", std::nullopt, AssetRefusal::Forbidden},
    };
    for (auto const& c : cases) {
        auto got = scope.resolve(c.path);
        if (c.served) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, *c.served) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name << " was served as " << got->string();
            EXPECT_EQ(got.error().refusal, c.refusal) << c.name << ": " << got.error().message;
        }
    }
}

TEST(AssetScope, PatternsWithinTheDataDirectory) {
    auto dir = fs::TempDir::create("asset-scope");
    ASSERT_TRUE(dir);
    auto data = std::filesystem::canonical(dir->path());
    AssetScope only_projects({"$APPDATA/projects/**/*", "$HOME/**/*", "$APPDATA/../**/*", "/etc/*"}, data);
    EXPECT_TRUE(only_projects.allows(data / "projects/a/b.mp4"));
    EXPECT_TRUE(only_projects.allows(data / "projects/b.mp4"));
    EXPECT_FALSE(only_projects.allows(data / "models/x.bin"));
    EXPECT_FALSE(only_projects.allows(data.parent_path() / "x"));
    EXPECT_FALSE(only_projects.allows("/etc/passwd"));
    AssetScope by_name({"$APPDATA/*.json"}, data);
    EXPECT_TRUE(by_name.allows(data / "config.json"));
    EXPECT_FALSE(by_name.allows(data / "config.json.bak"));
    EXPECT_FALSE(by_name.allows(data / "sub/config.json"));
}

TEST(AssetScope, PercentDecoding) {
    EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b.mp4"), "/home/a b.mp4");
    EXPECT_EQ(percent_decode("plain/path"), "plain/path");
    EXPECT_EQ(percent_decode("%e2%82%ac"), "\xe2\x82\xac");
    EXPECT_EQ(percent_decode("%2"), std::nullopt);
    EXPECT_EQ(percent_decode("%zz"), std::nullopt);
    EXPECT_EQ(percent_decode("a%00b"), std::nullopt);
}

}  // namespace
}  // namespace platform::shell
