// The Gemma 3 job through its C entry point, and the chapter command through the real
// fendra-invoke binary, on the tiny seeded folders of scripts/golden/gemma3_fixtures.py.

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/tokenizers/reference_cases.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/bridge/tarnik_bridge.h"
#include "tarnik/gemma3/testing/fixtures.h"
#include "tarnik/gemma3/tokenizer.h"

namespace tarnik::jobs {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string call_gemma3(std::string const& request) {
    TarnikString* req = bridge::make_string_object(request);
    TarnikAutoreleasePool* pool = tarnik_autorelease_pool_push();
    TarnikString* reply = tarnik_string_retain(tarnik_gemma3_run(req));
    tarnik_autorelease_pool_pop(pool);
    std::string text(bridge::string_object_text(reply));
    tarnik_string_release(reply);
    tarnik_string_release(req);
    return text;
}

// The model folders are shared by every test process of the build and only read; what a test
// writes goes to a folder of its own process. (Rewriting a file in the shared folder let another
// process read it half-written: its prompt lost the appended text and its greedy text changed.)
struct Fixture {
    stdfs::path dir;
    Json reference;
    std::optional<platform::fs::TempDir> own;  // this process's files
    stdfs::path append;                        // the reference's appended text as a file
};

Fixture const& fixture() {
    static Fixture const f = [] {
        Fixture x;
        x.dir = gemma3::testing::fixtures_dir();
        std::ifstream in(x.dir / "job_reference.json");
        x.reference = Json::parse(in);
        auto own = platform::fs::TempDir::create("gemma3-job");
        if (!own) return Fixture{};
        x.own = std::move(*own);
        x.append = x.own->path() / "append.srt";
        std::ofstream(x.append, std::ios::binary) << x.reference["append"].get<std::string>();
        return x;
    }();
    return f;
}

// "size written-at" of everything below `dir`, by relative name (the folder itself as ".").
std::map<std::string, std::string> snapshot(stdfs::path const& dir) {
    std::map<std::string, std::string> out;
    auto stamp = [](uintmax_t size, stdfs::file_time_type t) {
        return std::to_string(size) + " " + std::to_string(t.time_since_epoch().count());
    };
    for (auto const& e : stdfs::recursive_directory_iterator(dir))
        out[stdfs::relative(e.path(), dir).string()] = stamp(e.is_regular_file() ? e.file_size() : 0, e.last_write_time());
    out["."] = stamp(0, stdfs::last_write_time(dir));
    return out;
}

// The names added, removed or rewritten between two snapshots.
std::vector<std::string> changed(std::map<std::string, std::string> const& a, std::map<std::string, std::string> const& b) {
    std::vector<std::string> out;
    for (auto const& [name, v] : a)
        if (auto it = b.find(name); it == b.end() || it->second != v) out.push_back(name);
    for (auto const& [name, v] : b)
        if (!a.contains(name)) out.push_back(name);
    return out;
}

Json request(Json extra = Json::object()) {
    Fixture const& f = fixture();
    Json r = {{"model", (f.dir / "bf16").string()},
              {"prompt", f.reference["prompt"]},
              {"appendFile", f.append.string()},
              {"maxTokens", f.reference["safe_steps"]}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

TEST(Gemma3Job, GreedyContinuationEqualsTheReference) {
    Fixture const& f = fixture();
    ASSERT_FALSE(f.dir.empty());
    auto tokenizer = gemma3::Gemma3Tokenizer::load(f.dir / "bf16");
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    std::string user = f.reference["prompt"].get<std::string>() + "\n\n" + f.reference["append"].get<std::string>();
    EXPECT_EQ(Json((*tokenizer)->format_prompt_tokens(user, std::nullopt, std::nullopt, false)),
              f.reference["prompt_ids"]);
    Json reply = Json::parse(call_gemma3(request().dump()));
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_EQ(reply["data"]["text"], f.reference["text"]);
    // With temperature 0 the sampling keys and the seed change nothing.
    Json same = Json::parse(call_gemma3(request({{"topK", 3}, {"topP", 0.5}, {"minP", 0.2}, {"seed", 9}}).dump()));
    EXPECT_EQ(same, reply);
    EXPECT_EQ(call_gemma3(request({{"maxTokens", 0}}).dump()), R"({"data":{"text":""},"ok":true})");
}

TEST(Gemma3Job, RefusalsNameWhatWasWrong) {
    Fixture const& f = fixture();
    ASSERT_FALSE(f.dir.empty());
    auto bad = f.own->path() / "not-utf8.txt";
    std::ofstream(bad, std::ios::binary) << "ok \xC3\x28";
    std::string missing = (f.dir / "no-such-model").string();
    struct Case {
        Json request;
        std::string message;
    } cases[] = {
        {request({{"model", missing}}), "Model path must be an existing directory: " + missing},
        {request({{"appendFile", f.dir.string()}}), "appendFile must point to an existing file: " + f.dir.string()},
        {request({{"appendFile", (f.own->path() / "gone.txt").string()}}),
         "appendFile must point to an existing file: " + (f.own->path() / "gone.txt").string()},
        {request({{"appendFile", bad.string()}}), "appendFile is not UTF-8 text: " + bad.string()},
        {request({{"maxTokens", -1}}), "maxTokens must be >= 0"},
        {request({{"seed", -1}}), "seed must be >= 0"},
        {request({{"model", (f.dir / "bf16" / "config.json").string()}}),
         "Model path must be an existing directory: " + (f.dir / "bf16" / "config.json").string()},
    };
    // A tokenizer that does not fit the model: an added token past the 512 rows of its table.
    auto other = platform::fs::TempDir::create("gemma3-vocab");
    ASSERT_TRUE(other);
    stdfs::path unfit = other->path() / "m";
    ASSERT_TRUE(platform::fs::copy_recursive(f.dir / "bf16", unfit));
    std::ifstream tin(unfit / "tokenizer.json");
    Json tokenizer = Json::parse(tin);
    tokenizer["added_tokens"].push_back({{"id", 900}, {"content", "<big>"}});
    std::ofstream(unfit / "tokenizer.json", std::ios::trunc) << tokenizer.dump();
    Json past_table = request({{"model", unfit.string()}, {"prompt", "a <big> b"}});
    Json reply = Json::parse(call_gemma3(past_table.dump()));
    EXPECT_EQ(reply["error"]["message"], "Prompt token id 900 is outside the model's vocabulary of 512") << reply.dump();
    // A model whose context is shorter than the prompt with the transcript appended.
    stdfs::path short_context = other->path() / "short";
    ASSERT_TRUE(platform::fs::copy_recursive(f.dir / "bf16", short_context));
    std::ifstream cin(short_context / "config.json");
    Json config = Json::parse(cin);
    config["max_position_embeddings"] = 8;
    std::ofstream(short_context / "config.json", std::ios::trunc) << config.dump();
    reply = Json::parse(call_gemma3(request({{"model", short_context.string()}}).dump()));
    std::string message = reply["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("The prompt is ") &&
                message.ends_with(" tokens long, longer than the model's context of 8 tokens"))
        << message;
    for (auto const& c : cases) {
        Json reply = Json::parse(call_gemma3(c.request.dump()));
        EXPECT_EQ(reply, (Json{{"error", {{"code", "gemma3_run_failed"}, {"message", c.message}}}, {"ok", false}}))
            << c.request.dump();
    }
}

// Test processes run side by side over one fixture folder: the job's tests leave it exactly as the
// fixture script wrote it.
TEST(Gemma3Job, TestsLeaveTheSharedModelFolderAsItWas) {
    stdfs::path dir = gemma3::testing::fixtures_dir();
    ASSERT_FALSE(dir.empty());
    auto before = snapshot(dir);
    auto run = platform::process::run(
        {.program = "/proc/self/exe",
         .args = {"--gtest_filter=Gemma3Job.GreedyContinuationEqualsTheReference:Gemma3Job.RefusalsNameWhatWasWrong"}});
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->success()) << run->stdout_bytes << run->stderr_bytes;
    EXPECT_EQ(changed(before, snapshot(dir)), std::vector<std::string>{});
}

// A sampled run in a child process: the same seed gives the same text in two fresh processes.
TEST(Gemma3Job, ChildPrintsASampledText) {
    char const* out = std::getenv("GEMMA3_SAMPLE_OUT");
    if (out == nullptr) GTEST_SKIP() << "run by SeededSamplingRepeatsInFreshProcesses";
    Json reply = Json::parse(call_gemma3(request({{"temp", 1.5}, {"seed", 1234}, {"maxTokens", 12}, {"topK", 50}}).dump()));
    std::ofstream(out) << reply.dump();
}

TEST(Gemma3Job, SeededSamplingRepeatsInFreshProcessesAndAlongsideAnotherJob) {
    ASSERT_FALSE(fixture().dir.empty());
    auto tmp = platform::fs::TempDir::create("gemma3-seed");
    ASSERT_TRUE(tmp);
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) {
        stdfs::path out = tmp->path() / ("run" + std::to_string(i));
        auto run = platform::process::run({.program = "/proc/self/exe",
                                           .args = {"--gtest_filter=Gemma3Job.ChildPrintsASampledText"},
                                           .env = {{"GEMMA3_SAMPLE_OUT", out.string()}}});
        ASSERT_TRUE(run) << run.error();
        ASSERT_TRUE(run->success()) << run->stdout_bytes << run->stderr_bytes;
        std::ifstream in(out);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[0], texts[1]);
    ASSERT_TRUE(Json::parse(texts[0])["ok"].get<bool>()) << texts[0];
    // Two seeded jobs at once each draw from their own generator.
    std::string a, b;
    Json sampled = request({{"temp", 1.5}, {"seed", 1234}, {"maxTokens", 12}, {"topK", 50}});
    Json other = request({{"temp", 1.0}, {"seed", 77}, {"maxTokens", 12}});
    std::thread t1([&] { a = call_gemma3(sampled.dump()); });
    std::thread t2([&] { b = call_gemma3(other.dump()); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, texts[0]);
    EXPECT_EQ(b, call_gemma3(other.dump()));
}

// The chapter command from the app's own start-up, through the real fendra-invoke binary, with the
// tiny folder installed where the catalogue puts gemma-3-270m-it-bf16.
TEST(Gemma3JobInvoke, ChapterCommandAnswersWithTheReferenceContinuation) {
    Fixture const& f = fixture();
    ASSERT_FALSE(f.dir.empty());
    auto app_data = platform::fs::TempDir::create("gemma3-invoke");
    ASSERT_TRUE(app_data);
    auto written = platform::process::run(
        {"/usr/bin/python3", {gemma3::testing::script_path().string(), "--install-into", app_data->path().string()}});
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(written->success()) << written->stderr_bytes;
    Json args = {{"srt", f.reference["append"]}, {"prompt", f.reference["prompt"]}};
    auto out = platform::process::run({std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
                                       {"--app-data", app_data->path().string(), "create_chapters_with_gemma",
                                        args.dump()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    Json answer;
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && (value.contains("ok") || value.contains("error"))) answer = value;
    }
    ASSERT_TRUE(answer.contains("ok")) << out->stdout_bytes << out->stderr_bytes;
    // The command generates up to the job's default 1024 tokens; the reference's steps with clear
    // margins are its beginning.
    EXPECT_TRUE(answer["ok"].get<std::string>().starts_with(f.reference["text"].get<std::string>())) << answer.dump();
}

// The same job with the real Gemma 3 tokenizer (npm, from the test data cache) over a tiny model
// with its vocabulary of 262144, against the reference's greedy ids for the job's own prompt ids.
TEST(Gemma3JobSlow, RealTokenizerOverTheFullVocabulary) {
    stdfs::path tokenizer = platform::tokenizers::testing::tokenizer_dir("gemma3");
    if (!stdfs::exists(tokenizer / "tokenizer.json")) GTEST_SKIP() << "no real tokenizer (scripts/fetch-testdata)";
    auto dir = gemma3::testing::fixtures_dir("gemma3_real_vocab", "--real-vocab");
    ASSERT_FALSE(dir.empty());
    stdfs::path model = dir / "real_vocab";
    for (char const* name : {"tokenizer.json", "tokenizer_config.json"}) {
        std::error_code ec;
        stdfs::remove(model / name, ec);
        stdfs::create_symlink(tokenizer / name, model / name);
    }
    Fixture const& f = fixture();
    auto tok = gemma3::Gemma3Tokenizer::load(model);
    ASSERT_TRUE(tok) << tok.error();
    std::string user = f.reference["prompt"].get<std::string>() + "\n\n" + f.reference["append"].get<std::string>();
    std::vector<int64_t> prompt = (*tok)->format_prompt_tokens(user, std::nullopt, std::nullopt, false);
    ASSERT_EQ(prompt.front(), 2);  // the real file's template switches the turn markup on
    std::string id_list;
    for (int64_t id : prompt) id_list += (id_list.empty() ? "" : ",") + std::to_string(id);
    auto ref = platform::process::run({"/usr/bin/python3", {gemma3::testing::script_path().string(), "--greedy",
                                                            model.string(), "--ids", id_list, "--max", "8"}});
    ASSERT_TRUE(ref) << ref.error();
    ASSERT_TRUE(ref->success()) << ref->stderr_bytes;
    Json want = Json::parse(ref->stdout_bytes);
    size_t safe = 0;
    while (safe < want["margins"].size() && want["margins"][safe].get<double>() >= 0.25) ++safe;
    std::vector<int64_t> want_ids = want["ids"];
    want_ids.resize(std::min(safe, want_ids.size()));
    Json reply = Json::parse(call_gemma3(request({{"model", model.string()}, {"maxTokens", 8}}).dump()));
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_TRUE(reply["data"]["text"].get<std::string>().starts_with((*tok)->decode(want_ids)))
        << reply.dump() << " want the beginning " << (*tok)->decode(want_ids);
}

}  // namespace
}  // namespace tarnik::jobs
