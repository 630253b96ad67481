// The media commands as the front end reaches them: through the dispatcher of a headless app.
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"
#include "src/media_tools/segment_cancel.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;
using platform::shell::Json;

class CommandsMedia : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::install_system_tools();
        auto app = commands::testing::CommandTestApp::start(
            "fendra-media-commands", {.version = "0.0.0", .on_event = [this](platform::shell::EmittedEvent const& event) {
                                          std::lock_guard lock(m_mutex);
                                          m_events.push_back(event.name);
                                      }});
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
    }

    fs::path dir() const { return m_app->root(); }
    platform::shell::Answer invoke(std::string const& name, Json args) { return m_app->invoke(name, std::move(args)); }
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_events;
    // Last, so it stops (and its event observer ends) before the members above go.
    std::unique_ptr<commands::testing::CommandTestApp> m_app;
};

TEST_F(CommandsMedia, ProbeDenoiseAndCancelAnswers) {
    media_test::make_tone(dir() / "a.wav", 440, 1.0);
    std::ofstream(dir() / "project.json")
        << R"({"files":[{"id":4,"probed":false,"info":null,"filePath":"a.wav","removed":false}]})";
    auto probed = invoke("probe_single_file", Json{{"projectPath", dir().string()},
                                                   {"fileData", Json{{"id", 4}, {"probed", false}, {"info", nullptr},
                                                                     {"filePath", "a.wav"}, {"removed", false}}}});
    ASSERT_TRUE(probed.ok) << probed.value.dump();
    EXPECT_EQ(probed.value["probed"], true);
    EXPECT_EQ(probed.value["info"]["duration"], 1000);
    EXPECT_EQ(probed.value["info"]["streams"][0]["sampleRate"], "48000");

    auto denoised = invoke("denoise_segment_preview",
                           Json{{"projectPath", dir().string()}, {"fileId", "4"}, {"streamId", "0"}, {"trackKey", "4:0"},
                                {"segmentId", "s1"}, {"sourceRelPath", "a.wav"}, {"sourceOffsetMs", 100},
                                {"durationMs", 500}, {"n", 12}, {"jobId", "cmd-job"}});
    ASSERT_TRUE(denoised.ok) << denoised.value.dump();
    EXPECT_TRUE(fs::exists(denoised.value.get<std::string>()));
    auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "segment:process:queued");
    EXPECT_EQ(seen.back(), "segment:process:completed");

    auto cancel = invoke("cancel_segment_job", Json{{"jobId", "waiting-job"}});
    ASSERT_TRUE(cancel.ok);
    EXPECT_TRUE(cancel.value.is_null());
    EXPECT_TRUE(segment_process::is_cancel_requested("waiting-job"));
    segment_process::clear_cancel_flag("waiting-job");

    auto refused = invoke("build_composition_preview", Json{{"projectPath", dir().string()}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "nothing to preview: give audioTracks, audioTrackKey with audioSlices, or videoTrackKey "
                             "with videoSlices");
}

}  // namespace
}  // namespace fendra
