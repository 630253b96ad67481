#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/temp_dir.h"
#include "platform/shell/gtk/asset_pack.h"

namespace platform::shell {
namespace {

std::string text_of(Asset const& asset) { return std::string(asset.bytes.begin(), asset.bytes.end()); }

TEST(AssetPack, RoundTripsFilesWithTheirTypes) {
    std::string big(200000, 'x');
    auto blob = AssetPack::build({{"index.html", "<p>hi</p>"}, {"assets/app.js", "let a = 1;"}, {"big.css", big},
                                  {"empty.txt", ""}});
    auto pack = AssetPack::parse(blob);
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ(pack->size(), 4u);
    // Compression is real: the repeated body shrinks.
    EXPECT_LT(blob.size(), 10000u);
    struct Case { char const* path; char const* mime; std::string body; };
    for (auto const& c : {Case{"index.html", "text/html", "<p>hi</p>"}, Case{"assets/app.js", "text/javascript", "let a = 1;"},
                          Case{"big.css", "text/css", big}, Case{"empty.txt", "text/plain", ""}}) {
        auto asset = pack->read(c.path);
        ASSERT_TRUE(asset) << asset.error();
        ASSERT_TRUE(asset->has_value()) << c.path;
        EXPECT_EQ((*asset)->mime_type, c.mime) << c.path;
        EXPECT_EQ(text_of(**asset), c.body) << c.path;
    }
    auto missing = pack->read("/index.html");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST(AssetPack, RefusesDamagedPacks) {
    auto blob = AssetPack::build({{"index.html", "<p>hello there</p>"}});
    struct Case { char const* name; std::vector<std::uint8_t> bytes; char const* error; };
    std::vector<std::uint8_t> truncated(blob.begin(), blob.begin() + 20);
    std::vector<std::uint8_t> no_data(blob.begin(), blob.end() - 5);
    std::vector<std::uint8_t> bad_magic = blob;
    bad_magic[0] = 'X';
    for (auto const& c : {Case{"truncated_index", truncated, "the asset pack index is truncated"},
                          Case{"data_cut_short", no_data, "the asset index.html lies outside the asset pack"},
                          Case{"bad_magic", bad_magic, "the asset pack does not start with FNDPACK1"},
                          Case{"empty", {}, "the asset pack does not start with FNDPACK1"}}) {
        auto pack = AssetPack::parse(c.bytes);
        ASSERT_FALSE(pack) << c.name;
        EXPECT_EQ(pack.error(), c.error) << c.name;
    }
    // A body whose bytes were changed is reported when read, not served.
    auto corrupt = blob;
    corrupt[corrupt.size() - 3] ^= 0xff;
    auto pack = AssetPack::parse(corrupt);
    ASSERT_TRUE(pack);
    auto read = pack->read("index.html");
    EXPECT_FALSE(read);
}

TEST(AssetPack, PacksAFolderWithoutFollowingLinks) {
    auto dir = fs::TempDir::create("asset-pack");
    ASSERT_TRUE(dir);
    auto root = dir->path() / "dist";
    std::filesystem::create_directories(root / "assets");
    std::ofstream(root / "index.html") << "<html></html>";
    std::ofstream(root / "assets" / "a.js") << "1";
    std::ofstream(dir->path() / "secret.txt") << "secret";
    std::filesystem::create_symlink(dir->path() / "secret.txt", root / "link.txt");
    auto blob = AssetPack::build_from_directory(root);
    ASSERT_TRUE(blob) << blob.error();
    auto pack = AssetPack::parse(*blob);
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->size(), 2u);
    EXPECT_TRUE(pack->contains("index.html"));
    EXPECT_TRUE(pack->contains("assets/a.js"));
    EXPECT_FALSE(pack->contains("link.txt"));
}

TEST(AssetPack, MimeTypesByExtension) {
    EXPECT_EQ(mime_type_for("a/b/INDEX.HTML"), "text/html");
    EXPECT_EQ(mime_type_for("x.wasm"), "application/wasm");
    EXPECT_EQ(mime_type_for("dir.v1/noext"), "application/octet-stream");
    EXPECT_EQ(mime_type_for("clip.mp4"), "video/mp4");
}

TEST(AssetPack, TheEmbeddedBundleParses) {
    // Whatever the build embedded (nothing when no front end was built) must be readable.
    auto const& pack = embedded_front_end();
    if (!pack.empty()) {
        EXPECT_TRUE(pack.contains("index.html"));
    }
}

}  // namespace
}  // namespace platform::shell
