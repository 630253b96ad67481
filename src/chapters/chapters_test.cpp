#include "src/chapters/chapters.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "src/commands/command_test_app.h"
#include "src/whisper_backend/speech_test_support.h"
#include "tarnik/bridge/runners.h"

namespace fendra::chapters {
namespace {

namespace fs = std::filesystem;
namespace tb = tarnik::bridge;
using platform::json::Json;

// The runtime's Gemma 3 job as it behaves: it reads the append file and answers generated text.
struct FakeGemma final : tb::Gemma3Runner {
    std::vector<tb::TarnikGemma3Request> seen;
    std::vector<std::string> appended;
    std::vector<unsigned> modes;
    std::optional<std::string> failure;
    platform::Result<tb::TarnikGemma3Response> run(tb::TarnikGemma3Request const& request) override {
        seen.push_back(request);
        if (request.appendFile) {
            auto text = platform::fs::read_regular_file(*request.appendFile);
            if (!text) return std::unexpected(text.error());
            appended.push_back(*text);
            struct stat info {};
            ::stat(request.appendFile->c_str(), &info);
            modes.push_back(info.st_mode & 0777);
        }
        if (failure) return std::unexpected(*failure);
        return tb::TarnikGemma3Response{.text = "00:00 Intro\n"};
    }
};

TEST(Chapters, EventsAnswerAndNoPromptFileLeft) {
    std::mutex mutex;
    std::vector<std::string> events;
    auto app = commands::testing::CommandTestApp::start("chapters", {.on_event = [&](auto const& e) {
        std::lock_guard lock(mutex);
        auto payload = e.payload;
        payload["jobId"] = payload["jobId"].template get<std::string>().substr(0, 9);
        events.push_back(e.name + " " + payload.dump());
    }});
    ASSERT_TRUE(app) << app.error();
    auto& t = **app;
    speech_testing::select_models(t.data_dir(), "whisper-tiny-mlx");
    auto answer = t.invoke("create_chapters_with_gemma", Json{{"srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n"}, {"prompt", "Chapters:"}});
    // The group's "gemma" model resolves (its folder is left to the runtime), which the stand-in refuses.
    ASSERT_FALSE(answer.ok);
    auto gemma = std::make_shared<FakeGemma>();
    tb::ScopedRunner<tb::Gemma3Job> runner(gemma);
    events.clear();
    answer = t.invoke("create_chapters_with_gemma", Json{{"srt", "1\nsubtitle\n"}, {"prompt", "Chapters:"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, Json("00:00 Intro\n"));
    EXPECT_EQ(events, (std::vector<std::string>{R"(chapters:queued {"jobId":"chapters-","percent":0,"error":null})",
                                                R"(chapters:started {"jobId":"chapters-","percent":0,"error":null})",
                                                R"(chapters:completed {"jobId":"chapters-","percent":100,"error":null})"}));
    ASSERT_EQ(gemma->seen.size(), 1u);
    EXPECT_EQ(gemma->seen[0].model, (t.data_dir() / "models" / "gemma-3-270m-it-bf16").string());
    EXPECT_EQ(gemma->seen[0].prompt, "Chapters:");
    EXPECT_EQ(gemma->appended, std::vector<std::string>{"1\nsubtitle\n"});
    EXPECT_EQ(gemma->modes, std::vector<unsigned>{0600});
    EXPECT_FALSE(fs::exists(*gemma->seen[0].appendFile));

    gemma->failure = "generation failed";
    events.clear();
    answer = t.invoke("create_chapters_with_gemma", Json{{"srt", ""}, {"prompt", ""}});
    ASSERT_FALSE(answer.ok);
    std::string error = "tarnik-bridge tarnik_gemma3_run failed (code=gemma3_run_failed): generation failed";
    EXPECT_EQ(answer.value, Json(error));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], R"(chapters:failed {"jobId":"chapters-","percent":null,"error":")" + error + "\"}");
    EXPECT_FALSE(fs::exists(*gemma->seen[1].appendFile));
}

}  // namespace
}  // namespace fendra::chapters
