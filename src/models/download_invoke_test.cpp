// Model downloads from a hub that answers as the public one does, through the real
// fendra-invoke binary, out of process: the listing request, the redirect of a large-storage file
// to another host, the checks and the installation all as a user's download would run them, and
// the network's bad days (429, 503, broken and dripping bodies, a killed download) met as a
// user's would be.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/fs/testing/script_fixture.h"
#include "platform/hub/testing/fake_hub.h"
#include "platform/net/testing/test_server.h"
#include "platform/process/process.h"
#include "src/models/catalogue.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHub;
using platform::hub::testing::Fault;

constexpr char const* kGroup = "whisper-tiny-mlx";

// The built-in group's one hub member: its repository and the files it asks for.
struct Member {
    std::string repo;
    std::vector<std::string> files;
};

Member builtin_member() {
    auto catalogue = load_raw_models().value();
    for (auto const& g : *category_list(catalogue, "transcribe"))
        if (g.id == kGroup) {
            auto const& m = g.models.front().metadata;
            return {trim_unicode(m.huggingface.value()), m.download_only.value()};
        }
    ADD_FAILURE() << "no group " << kGroup;
    return {};
}

// A hub holding the member's files: the large-storage one is `weights` (1 MiB, so a cut or a
// drip lands well inside it), the others small JSON texts.
struct InvokeFixture {
    platform::fs::TempDir dir = platform::fs::TempDir::create("invoke-hub-download").value();
    Member member = builtin_member();
    std::unique_ptr<FakeHub> hub;
    std::string weights_path;
    std::string weights;

    explicit InvokeFixture(platform::hub::testing::FakeHubOptions options = {.token = "hf_test"},
                     std::string stored_token = "hf_test") {
        if (!stored_token.empty())
            EXPECT_TRUE(platform::fs::write_file_atomic(dir.path() / "hf.json",
                                                        R"({"access_token":")" + stored_token + R"("})"));
        hub = FakeHub::start(std::move(options)).value();
        weights.resize(1 << 20);
        uint32_t x = 7;
        for (auto& c : weights) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        for (auto const& file : member.files) {
            bool large = file.ends_with(".safetensors") || file.ends_with(".npz") || file.ends_with(".bin");
            if (large && weights_path.empty()) {
                weights_path = file;
                hub->add_file(member.repo, file, weights);
            } else {
                hub->add_file(member.repo, file, R"({"n_mels":80})");
            }
        }
        hub->add_file(member.repo, "README.md", "not fetched");
        EXPECT_FALSE(weights_path.empty()) << "the member has no large-storage file";
    }

    platform::process::Command command(std::vector<std::pair<std::string, std::string>> env = {}) const {
        env.emplace_back("FENDRA_HUB_ENDPOINT", hub->base_url());
        env.emplace_back("FENDRA_HUB_BACKOFF_MS", "5");
        return {.program = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
                .args = {"--app-data", dir.path().string(), "--timeout", "120", "download_model",
                         std::string(R"({"category":"transcribe","id":")") + kGroup + R"(","appSessionId":"s"})"},
                .env = std::move(env)};
    }

    platform::process::Output run(std::vector<std::pair<std::string, std::string>> env = {}) const {
        auto out = platform::process::run(command(std::move(env)));
        EXPECT_TRUE(out) << out.error();
        return out ? *out : platform::process::Output{};
    }

    fs::path model() const { return dir.path() / "models" / kGroup; }

    void expect_installed(platform::process::Output const& out) const {
        EXPECT_NE(out.stdout_bytes.find(R"({"ok":null})"), std::string::npos) << out.stdout_bytes << out.stderr_bytes;
        EXPECT_EQ(platform::fs::read_file(model() / weights_path).value_or(""), weights);
        EXPECT_EQ(platform::fs::read_file(model() / "revision.fen.txt").value_or(""), "1\n");
        EXPECT_FALSE(fs::exists(model() / "README.md"));
        // Nothing of the download is left behind once the member is installed.
        std::error_code ec;
        for (auto const& e : fs::recursive_directory_iterator(dir.path() / "models" / ".downloads", ec))
            EXPECT_TRUE(e.is_directory() || e.path().extension() == ".lock") << e.path();
    }

    // The storage host's requests for the weights.
    std::vector<platform::net::TestRequest> weights_requests() const {
        std::vector<platform::net::TestRequest> out;
        for (auto const& r : hub->storage_requests())
            if (r.path.find(platform::hub::testing::sha256_hex(weights)) != std::string::npos) out.push_back(r);
        return out;
    }

    // The storage host never saw the token, and the weights were fetched from it.
    void expect_token_kept_from_storage() const {
        auto requests = hub->storage_requests();
        EXPECT_FALSE(requests.empty());
        for (auto const& r : requests) EXPECT_FALSE(r.headers.contains("authorization")) << r.path;
    }
};

std::string answer_error(platform::process::Output const& out) {
    auto at = out.stdout_bytes.find(R"("error":)");
    return at == std::string::npos ? "(no error) " + out.stdout_bytes : out.stdout_bytes.substr(at);
}

TEST(DownloadModelInvoke, InstallsABuiltInGroupFromTheHub) {
    InvokeFixture f;
    auto out = f.run();
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    f.expect_installed(out);
    f.expect_token_kept_from_storage();
    bool asked_metadata = false;
    for (auto const& r : f.hub->requests())
        asked_metadata |= r.path == "/api/models/" + f.member.repo + "/revision/main?blobs=true";
    EXPECT_TRUE(asked_metadata);
}

// A transient refusal or a broken body is tried again, and a broken body resumes where it broke:
// the bytes fetched twice stay far below the file's size.
TEST(DownloadModelInvoke, TransientFailuresAreRetriedAndBrokenBodiesResumed) {
    struct Case {
        char const* name;
        bool on_listing;
        Fault fault;
    };
    for (auto const& c : {Case{"429 on the listing", true, Fault::TooManyRequests},
                          Case{"503 on the weights", false, Fault::ServiceUnavailable},
                          Case{"weights cut at half", false, Fault::CutHalfway}}) {
        SCOPED_TRACE(c.name);
        InvokeFixture f;
        f.hub->inject(c.on_listing ? "" : f.weights_path, c.fault);
        auto out = f.run();
        f.expect_installed(out);
        f.expect_token_kept_from_storage();
        EXPECT_LT(f.hub->served_bytes(f.weights_path), f.weights.size() * 105 / 100);
        if (c.fault == Fault::CutHalfway) {
            auto requests = f.weights_requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].headers["range"], fmt::format("bytes={}-", f.weights.size() / 2));
        }
    }
}

// A download killed half-way through its weights leaves them staged; the next command asks only
// for the rest.
TEST(DownloadModelInvoke, SecondDownloadAfterAKilledOneResumes) {
    InvokeFixture f;
    f.hub->inject(f.weights_path, Fault::HoldHalfway);
    auto child = platform::process::spawn(f.command());
    ASSERT_TRUE(child) << child.error();
    // Wait until the first half is on disk, then kill the command where it stands.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint64_t staged = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        staged = 0;
        std::error_code ec;
        for (auto const& e : fs::recursive_directory_iterator(f.dir.path() / "models" / ".downloads", ec))
            if (e.path().filename() == fs::path(f.weights_path).filename().string() + ".part")
                staged = e.file_size();
        if (staged > 0 && staged >= f.weights.size() / 2 && staged == f.hub->served_bytes(f.weights_path)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(staged, f.weights.size() / 2);
    ::kill(child->pid(), SIGKILL);
    (void)child->wait();
    f.hub->release_held();

    auto out = f.run();
    f.expect_installed(out);
    auto requests = f.weights_requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().headers["range"], fmt::format("bytes={}-", staged));
    EXPECT_LT(f.hub->served_bytes(f.weights_path), f.weights.size() * 105 / 100);
    // The killed command's own folder went with the next command.
    for (auto const& e : fs::directory_iterator(f.dir.path() / "models" / ".downloads"))
        EXPECT_FALSE(e.path().filename().string().starts_with("fendra-hf-cache-")) << e.path();
}

// A body that drips 2 bytes a second is abandoned by the stall rule on every try, and the
// download fails instead of running for ever.
TEST(DownloadModelInvoke, DrippingBodyFails) {
    InvokeFixture f;
    f.hub->inject(f.weights_path, Fault::Drip, 6);
    auto out = f.run({{"FENDRA_HUB_STALL_SECONDS", "1"}});
    auto error = answer_error(out);
    EXPECT_NE(error.find("Failed to download " + f.weights_path), std::string::npos) << error;
    EXPECT_NE(error.find("stalled"), std::string::npos) << error;
    EXPECT_NE(error.find("gave up after 6 tries"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(f.model()));
}

// The hub's refusals reach the user with the hub's own words and what to do about them.
TEST(DownloadModelInvoke, RefusalsSayWhatToDo) {
    {
        SCOPED_TRACE("expired token");
        InvokeFixture f({.token = "hf_test"}, "hf_expired");
        auto error = answer_error(f.run());
        EXPECT_NE(error.find("Failed to fetch model info"), std::string::npos) << error;
        EXPECT_NE(error.find("status code 401: Invalid credentials in Authorization header"), std::string::npos) << error;
        EXPECT_NE(error.find("sign in again"), std::string::npos) << error;
    }
    {
        SCOPED_TRACE("gated repository");
        InvokeFixture f;
        f.hub->gate(f.member.repo);
        auto error = answer_error(f.run());
        EXPECT_NE(error.find("status code 403: Access to model " + f.member.repo + " is restricted"), std::string::npos)
            << error;
        EXPECT_NE(error.find("(access denied; ensure your Hugging Face token has access"), std::string::npos) << error;
        EXPECT_NE(error.find("this model is gated: open " + f.hub->base_url() + "/" + f.member.repo), std::string::npos)
            << error;
        EXPECT_NE(error.find("accept its conditions"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(f.model()));
        // Once the conditions are accepted, downloading again installs the model.
        f.hub->grant(f.member.repo);
        f.expect_installed(f.run());
    }
    {
        SCOPED_TRACE("offline");
        InvokeFixture f;
        auto error = answer_error(f.run({{"HF_HUB_OFFLINE", "1"}}));
        EXPECT_NE(error.find("HF_HUB_OFFLINE is set"), std::string::npos) << error;
        EXPECT_TRUE(f.hub->requests().empty());
    }
}

// Without a stored sign-in, the hub client's own HF_ENDPOINT and HF_TOKEN are honoured; here over
// https to both the hub and its storage host.
TEST(DownloadModelInvoke, HubEnvironmentOfItsOwnClientOverHttps) {
    auto certs = platform::fs::TempDir::create("invoke-hub-certs").value();
    auto cert = platform::net::make_test_certificate(certs.path());
    ASSERT_TRUE(cert) << cert.error();
    InvokeFixture f({.token = "hf_env", .tls_certificate = *cert}, "");
    ASSERT_TRUE(f.hub->base_url().starts_with("https://"));
    auto command = f.command({{"HF_ENDPOINT", f.hub->base_url() + "/"},
                              {"HF_TOKEN", " hf_env\n"},
                              {"FENDRA_CA_BUNDLE", cert->string()}});
    // HF_ENDPOINT only counts without our own setting.
    std::erase_if(command.env, [](auto const& kv) { return kv.first == "FENDRA_HUB_ENDPOINT"; });
    auto out = platform::process::run(command);
    ASSERT_TRUE(out) << out.error();
    f.expect_installed(*out);
    f.expect_token_kept_from_storage();
}

// The command's overall deadline ends a download that is still going, whatever its pace.
TEST(DownloadModelInvoke, OverallDeadlineEndsTheDownload) {
    InvokeFixture f;
    f.hub->inject(f.weights_path, Fault::HoldHalfway);
    auto out = f.run({{"FENDRA_DOWNLOAD_DEADLINE_SECONDS", "2"}});
    f.hub->release_held();
    auto error = answer_error(out);
    EXPECT_NE(error.find("Failed to download " + f.weights_path), std::string::npos) << error;
    EXPECT_NE(error.find("deadline"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(f.model()));
}

// A multilingual MLX Whisper repository holds no rank file: the download derives one from the
// public vocabulary and keeps it only when it is the published file. A vocabulary that derives to
// anything else fails the download naming the file and the hash, and nothing is installed.
TEST(DownloadModelInvoke, MultilingualWhisperRanksComeFromThePublicVocabulary) {
    std::string why;
    auto reference = platform::fs::testing::script_fixture("whisper_ranks", {"whisper_ranks_reference.py"}, {}, &why);
    ASSERT_FALSE(reference.empty()) << why;
    auto dir = platform::fs::TempDir::create("invoke-hub-ranks").value();
    ASSERT_TRUE(platform::fs::write_file_atomic(dir.path() / "hf.json", R"({"access_token":"hf_test"})"));
    auto hub = platform::hub::testing::FakeHub::start("hf_test").value();
    hub->add_file("mlx-community/whisper-tiny-mlx", "config.json", R"({"n_mels":80,"n_vocab":51865,"model_type":"whisper"})");
    hub->add_file("mlx-community/whisper-tiny-mlx", "weights.npz", std::string(1000, '\x01'));
    hub->add_file("openai/whisper-tiny", "vocab.json",
                  platform::fs::read_file(reference / "vocab.json", {.max_bytes = 64 << 20}).value());
    hub->add_file("openai/whisper-tiny", "tokenizer.json", "not fetched");

    auto out = platform::process::run(
        {.program = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
         .args = {"--app-data", dir.path().string(), "--timeout", "120", "download_model",
                  R"({"category":"transcribe","id":"whisper-tiny-mlx","appSessionId":"s"})"},
         .env = {{"FENDRA_HUB_ENDPOINT", hub->base_url()}}});
    ASSERT_TRUE(out) << out.error();
    auto model = dir.path() / "models" / "whisper-tiny-mlx";
    EXPECT_NE(out->stdout_bytes.find((model / "multilingual.tiktoken").string() + " is not the published one"),
              std::string::npos)
        << out->stdout_bytes << out->stderr_bytes;
    EXPECT_NE(out->stdout_bytes.find("b34b360dbb493e781e479794586d661700670d65564001f23024971d1f2fa126"),
              std::string::npos)
        << out->stdout_bytes;
    EXPECT_FALSE(fs::exists(model / "revision.fen.txt"));
    EXPECT_FALSE(fs::exists(model / "multilingual.tiktoken"));
    bool asked_vocabulary = false, fetched_tokenizer = false;
    for (auto const& r : hub->requests()) {
        asked_vocabulary |= r.path.find("/openai/whisper-tiny/resolve/") == 0 && r.path.ends_with("/vocab.json");
        fetched_tokenizer |= r.path.ends_with("/tokenizer.json");
    }
    EXPECT_TRUE(asked_vocabulary);
    EXPECT_FALSE(fetched_tokenizer);
}

}  // namespace
}  // namespace fendra::models
