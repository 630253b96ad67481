#include "platform/hub/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/hub/testing/fake_hub.h"
#include "platform/net/http.h"

namespace platform::hub {
namespace {

using Json = nlohmann::json;
using testing::FakeHub;
using testing::git_blob_sha1;
using testing::sha256_hex;

// The loopback hub answers both forms of the repository-info request as the public API
// documents them: bare names unless file metadata is asked for.
TEST(FakeHub, AnswersBothFormsOfRepositoryInfo) {
    auto hub = FakeHub::start().value();
    std::string weights(3000, 'w');
    hub->add_file("org/repo", "config.json", R"({"a":1})");
    hub->add_file("org/repo", "model.safetensors", weights);

    auto bare = Json::parse(net::get_text({.url = hub->base_url() + "/api/models/org/repo/revision/main"}).value());
    EXPECT_EQ(bare["sha"], hub->commit());
    EXPECT_EQ(bare["id"], "org/repo");
    EXPECT_EQ(bare["siblings"].dump(), R"([{"rfilename":"config.json"},{"rfilename":"model.safetensors"}])");

    auto full = Json::parse(
        net::get_text({.url = hub->base_url() + "/api/models/org/repo/revision/main?blobs=true"}).value());
    auto const& config = full["siblings"][0];
    EXPECT_EQ(config["blobId"], git_blob_sha1(R"({"a":1})"));
    EXPECT_EQ(config["size"], 7);
    EXPECT_FALSE(config.contains("lfs"));
    auto const& model = full["siblings"][1];
    auto pointer = FakeHub::lfs_pointer(weights);
    EXPECT_EQ(model["blobId"], git_blob_sha1(pointer));  // the pointer's blob, not the content's
    EXPECT_EQ(model["size"], 3000);
    EXPECT_EQ(model["lfs"]["sha256"], sha256_hex(weights));
    EXPECT_EQ(model["lfs"]["size"], 3000);
    EXPECT_EQ(model["lfs"]["pointerSize"], pointer.size());
}

// Large-storage files live on a second host that, as signed storage does, takes its authority
// from the signed address alone: a request carrying a token, or lacking the signature, is refused.
TEST(FakeHub, StorageHostRefusesATokenAndAnUnsignedAddress) {
    auto hub = FakeHub::start("tok").value();
    std::string weights(4000, 'w');
    hub->add_file("org/repo", "model.safetensors", weights);
    auto via_hub = net::get_text({.url = hub->base_url() + "/org/repo/resolve/main/model.safetensors",
                                  .bearer_token = "tok"});
    ASSERT_TRUE(via_hub) << via_hub.error();
    EXPECT_EQ(*via_hub, weights);
    auto seen = hub->storage_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].headers.contains("authorization"));
    EXPECT_TRUE(hub->storage_url().starts_with("http://127.0.0.2:")) << hub->storage_url();

    std::string signed_url = hub->storage_url() + seen[0].path;
    net::Failure failure;
    auto with_token = net::get_text({.url = signed_url, .headers = {{"Authorization", "Bearer tok"}}}, 1 << 20, &failure);
    ASSERT_FALSE(with_token);
    EXPECT_EQ(failure.status, 400);
    auto unsigned_url = signed_url.substr(0, signed_url.find('?'));
    auto without_signature = net::get_text({.url = unsigned_url}, 1 << 20, &failure);
    ASSERT_FALSE(without_signature);
    EXPECT_EQ(failure.status, 403);
    EXPECT_EQ(net::get_text({.url = signed_url}).value_or(""), weights);
}

struct ClientEnv {
    std::unique_ptr<FakeHub> hub = FakeHub::start("tok").value();
    fs::TempDir cache = fs::TempDir::create("hub-client").value();
    Client client = Client::create({.endpoint = hub->base_url(), .cache_dir = cache.path(), .token = "tok"}).value();
};

// The client asks for file metadata and checks every file by it: a git file by its blob id, a
// large-storage file (fetched through the hub's redirect) by its sha256.
TEST(HubClient, DownloadsAndChecksFilesAsTheHubListsThem) {
    ClientEnv env;
    std::string weights(70000, 'x');
    env.hub->add_file("org/repo", "config.json", "{}");
    env.hub->add_file("org/repo", "sub/model.bin", weights);
    auto info = env.client.repo_info("org/repo", "main");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->commit, env.hub->commit());
    ASSERT_EQ(info->files.size(), 2u);
    EXPECT_EQ(info->files[0].blob_sha1, git_blob_sha1("{}"));
    EXPECT_EQ(info->files[1].sha256, sha256_hex(weights));
    EXPECT_EQ(info->files[1].size, 70000u);

    uint64_t chunks = 0;
    int completed = 0;
    Progress progress{.on_chunk = [&](uint64_t n) { chunks += n; }, .on_complete = [&] { ++completed; }};
    for (auto const& file : info->files) {
        auto path = env.client.download("org/repo", *info, file, progress);
        ASSERT_TRUE(path) << path.error();
    }
    auto snapshot = env.client.snapshot_dir("org/repo", env.hub->commit());
    EXPECT_EQ(fs::read_file(snapshot / "config.json").value(), "{}");
    EXPECT_EQ(fs::read_file(snapshot / "sub" / "model.bin").value(), weights);
    EXPECT_EQ(chunks, 70002u);
    EXPECT_EQ(completed, 2);

    // Bytes other than the listed ones are refused and nothing is kept.
    env.hub->tamper("org/repo", "config.json", "[]");
    auto fresh = fs::TempDir::create("hub-client-2").value();
    auto other = Client::create({.endpoint = env.hub->base_url(), .cache_dir = fresh.path(), .token = "tok"}).value();
    auto tampered = other.download("org/repo", *info, info->files[0], {});
    ASSERT_FALSE(tampered);
    EXPECT_NE(tampered.error().find("does not match its published hash"), std::string::npos) << tampered.error();
    EXPECT_FALSE(std::filesystem::exists(other.snapshot_dir("org/repo", env.hub->commit()) / "config.json"));
}

// A gated repository lists as any other; its files are refused with the hub's own code and
// words, 401 without a token and 403 with one that was not granted access.
TEST(HubClient, GatedRepositoryListsButRefusesItsFiles) {
    auto hub = FakeHub::start("tok").value();
    hub->add_file("org/gated", "config.json", "{}");
    hub->gate("org/gated");
    auto cache = fs::TempDir::create("hub-client").value();
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("tok")}) {
        SCOPED_TRACE(token ? "with a token" : "without a token");
        auto client = Client::create({.endpoint = hub->base_url(), .cache_dir = cache.path(), .token = token}).value();
        auto info = client.repo_info("org/gated", "main");
        ASSERT_TRUE(info) << info.error();
        auto got = client.download("org/gated", *info, info->files[0], {});
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find(token ? "status code 403: Access to model org/gated is restricted and you are not"
                                         : "status code 401: Access to model org/gated is restricted. You must"),
                  std::string::npos)
            << got.error();
        ASSERT_TRUE(client.last_failure());
        EXPECT_EQ(client.last_failure()->error_code, "GatedRepo");
    }

    // Once the token's user has accepted the conditions, the files are served to that token alone.
    hub->grant("org/gated");
    auto signed_in = Client::create({.endpoint = hub->base_url(), .cache_dir = cache.path(), .token = "tok"}).value();
    auto info = signed_in.repo_info("org/gated", "main").value();
    auto got = signed_in.download("org/gated", info, info.files[0], {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(fs::read_file(*got).value_or(""), "{}");
    auto elsewhere = fs::TempDir::create("hub-client").value();
    auto anonymous = Client::create({.endpoint = hub->base_url(), .cache_dir = elsewhere.path()}).value();
    auto refused = anonymous.download("org/gated", info, info.files[0], {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("status code 401"), std::string::npos) << refused.error();
}

// An unsafe name in the listing fails only a download of that entry.
TEST(HubClient, UnsafeListedNameFailsOnlyItsOwnDownload) {
    auto hub = FakeHub::start().value();
    hub->add_file("org/repo", "config.json", "{}");
    hub->add_file("org/repo", "../escape.json", "{}");
    auto cache = fs::TempDir::create("hub-client").value();
    auto client = Client::create({.endpoint = hub->base_url(), .cache_dir = cache.path()}).value();
    auto info = client.repo_info("org/repo", "main");
    ASSERT_TRUE(info) << info.error();
    ASSERT_EQ(info->files.size(), 2u);
    auto const& bad = info->files[0].path == "config.json" ? info->files[1] : info->files[0];
    auto const& good = info->files[0].path == "config.json" ? info->files[0] : info->files[1];
    EXPECT_TRUE(client.download("org/repo", *info, good, {}));
    auto refused = client.download("org/repo", *info, bad, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the hub listed an unsafe file name '../escape.json' in 'org/repo'");
    EXPECT_FALSE(std::filesystem::exists(cache.path() / "models--org--repo" / "snapshots" / "escape.json"));
}

// A 429 is tried again only after the wait its Retry-After asks for (1 s from the test hub),
// however short the backoff; a 503 is tried again after the backoff; an answer that no retry
// can change (404) fails at once; the tries run out with a message saying so.
TEST(HubClient, RetriesHonourRetryAfterAndGiveUp) {
    auto hub = FakeHub::start("tok").value();
    hub->add_file("org/repo", "config.json", "{}");
    auto cache = fs::TempDir::create("hub-client").value();
    RetryPolicy quick{.attempts = 3, .backoff_base = std::chrono::milliseconds(5), .backoff_max = std::chrono::milliseconds(40)};
    auto client = Client::create({.endpoint = hub->base_url(), .cache_dir = cache.path(), .token = "tok", .retry = quick}).value();
    auto count = [&](std::string const& suffix) {
        size_t n = 0;
        for (auto const& r : hub->requests()) n += r.path.ends_with(suffix);
        return n;
    };

    hub->inject("", testing::Fault::TooManyRequests);
    auto began = std::chrono::steady_clock::now();
    auto info = client.repo_info("org/repo", "main");
    auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(count("?blobs=true"), 2u);
    EXPECT_GE(waited, std::chrono::milliseconds(990));

    hub->inject("config.json", testing::Fault::TooManyRequests);
    began = std::chrono::steady_clock::now();
    auto got = client.download("org/repo", *info, info->files[0], {});
    waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(count("/config.json"), 2u);
    EXPECT_GE(waited, std::chrono::milliseconds(990));

    hub->inject("", testing::Fault::ServiceUnavailable, 3);
    auto gave_up = client.repo_info("org/repo", "main");
    ASSERT_FALSE(gave_up);
    EXPECT_NE(gave_up.error().find("status code 503 (gave up after 3 tries)"), std::string::npos) << gave_up.error();
    EXPECT_EQ(count("?blobs=true"), 5u);

    auto missing = client.repo_info("org/absent", "main");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("status code 404: Repository not found"), std::string::npos) << missing.error();
    EXPECT_EQ(count("/org/absent/revision/main?blobs=true"), 1u);
}

// The listing has no checksum of its own: it is fetched over https only (a loopback hub excepted).
TEST(HubClient, ListingFromAPlainHttpHostIsRefused) {
    auto cache = fs::TempDir::create("hub-client").value();
    auto client = Client::create({.endpoint = "http://192.0.2.1", .cache_dir = cache.path(), .token = "tok"}).value();
    auto info = client.repo_info("org/repo", "main");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(),
              "HTTP request to 'http://192.0.2.1/api/models/org/repo/revision/main?blobs=true' refused: it must "
              "use https");
}

}  // namespace
}  // namespace platform::hub
