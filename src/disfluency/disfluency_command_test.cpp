#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"
#include "src/commands/command_test_app.h"
#include "tarnik/bridge/runners.h"

namespace fendra::disfluency {
namespace {

namespace fs = std::filesystem;
namespace tb = tarnik::bridge;
using platform::json::Json;

// The command as the page calls it: a headless application whose dispatcher binds it.
class DisfluencyCommand : public ::testing::Test {
protected:
    void SetUp() override {
        auto app = commands::testing::CommandTestApp::start("disfluency-command");
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        m_model_dir = m_app->data_dir() / "models" / "disfluency-tagger-coreml";
    }

    std::string error_of(Json args) {
        auto answer = m_app->invoke("detect_disfluency_labels", std::move(args));
        EXPECT_FALSE(answer.ok) << answer.value.dump();
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }

    fs::path m_model_dir;
    std::unique_ptr<commands::testing::CommandTestApp> m_app;
};

TEST_F(DisfluencyCommand, ArgumentErrorsComeBeforeModelChecks) {
    EXPECT_EQ(error_of(Json{{"segments", Json::array({Json{{"id", "a"}}})}}),
              "invalid args `segments` for command `detect_disfluency_labels`: missing field `text`");
    EXPECT_EQ(error_of(Json{{"segments", Json::array()}, {"appSessionId", 3}}),
              "invalid args `appSessionId` for command `detect_disfluency_labels`: invalid type: integer `3`, "
              "expected a string");
    EXPECT_EQ(error_of(Json{{"segments", Json::array()}, {"appSessionId", "x"}}),
              "Model 'disfluency-tagger-coreml' is not downloaded at " + m_model_dir.string());
}

TEST_F(DisfluencyCommand, AnswersThroughTheRuntimesTagger) {
    fs::create_directories(m_model_dir);
    EXPECT_EQ(error_of(Json{{"segments", Json::array({Json::array({"s1", " uh hello "})})}}),
              "tarnik-bridge tarnik_disfluency_bert_run failed (code=disfluency_bert_run_failed): Core ML package "
              "must be an existing directory: " +
                  (m_model_dir / "DisfluencyTagger.mlpackage").string());

    struct OneLabel final : tb::DisfluencyBertRunner {
        platform::Result<tb::TarnikDisfluencyBertResponse> run(tb::TarnikDisfluencyBertRequest const& r) override {
            tb::TarnikDisfluencyBertResponse out{.sentenceCount = 1};
            out.results.push_back({.originalText = r.inputs.at(0), .words = {{.text = r.inputs.at(0), .label = "B-FP"}}});
            return out;
        }
    };
    tb::ScopedRunner<tb::DisfluencyBertJob> tagger(std::make_shared<OneLabel>());
    auto answer = m_app->invoke("detect_disfluency_labels",
                                   Json{{"segments", Json::array({Json{{"id", "s1"}, {"text", " uh "}}, Json{{"id", "s2"}, {"text", ""}}})}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(),
              R"([{"id":"s1","tokens":["uh"],"labels":["FP"]},{"id":"s2","tokens":[],"labels":[]}])");
}

}  // namespace
}  // namespace fendra::disfluency
