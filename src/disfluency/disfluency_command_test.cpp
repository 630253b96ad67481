#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"
#include "src/commands/dispatcher.h"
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
        auto dir = platform::fs::TempDir::create("disfluency-command");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        platform::shell::Context context;
        context.config.product_name = "Fendra";
        context.config.version = "0.6.14";
        context.config.identifier = "dev.test.desktop";
        context.config.windows = {{"main", "index.html", "Fendra", 800, 600, true}};
        context.args = {"fendra"};
        context.paths.app_data_dir = m_dir->path() / "data";
        context.paths.app_config_dir = m_dir->path() / "config";
        context.paths.app_log_dir = m_dir->path() / "logs";
        m_model_dir = m_dir->path() / "data" / "models" / "disfluency-tagger-coreml";
        platform::shell::Builder builder;
        builder.invoke_handler(commands::dispatch);
        auto app = builder.build(std::move(context), platform::shell::make_headless_backend());
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        m_driver.emplace(*m_app);
        m_driver->start();
    }
    void TearDown() override {
        if (m_driver) m_driver->stop(0);
    }

    std::string error_of(Json args) {
        auto answer = m_driver->invoke("detect_disfluency_labels", std::move(args));
        EXPECT_FALSE(answer.ok) << answer.value.dump();
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }

    std::optional<platform::fs::TempDir> m_dir;
    fs::path m_model_dir;
    std::unique_ptr<platform::shell::App> m_app;
    std::optional<platform::shell::HeadlessDriver> m_driver;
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
    auto answer = m_driver->invoke("detect_disfluency_labels",
                                   Json{{"segments", Json::array({Json{{"id", "s1"}, {"text", " uh "}}, Json{{"id", "s2"}, {"text", ""}}})}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(),
              R"([{"id":"s1","tokens":["uh"],"labels":["FP"]},{"id":"s2","tokens":[],"labels":[]}])");
}

}  // namespace
}  // namespace fendra::disfluency
