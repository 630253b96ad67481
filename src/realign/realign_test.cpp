#include "src/realign/realign.h"

#include <fstream>

#include <gtest/gtest.h>

#include "src/commands/command_test_app.h"
#include "src/media_tools/media_test_support.h"
#include "src/whisper_backend/speech_test_support.h"
#include "tarnik/bridge/runners.h"

namespace fendra::realign {
namespace {

namespace fs = std::filesystem;
namespace tb = tarnik::bridge;
using platform::json::Json;
using tarnik_bridge::W2v2AlignResponse;

W2v2AlignResponse response(char const* text) { return *platform::json::read_text<W2v2AlignResponse>(text); }

TEST(Realign, SourceMappingOfTheTwoSliceExample) {
    auto map = transcription::build_slice_map({{10000, 2000}, {20000, 1000}});
    auto kept = map_aligned_source(response(R"({"segments":[
        {"start":0.0,"end":3.0004,"text":"all","words":[{"word":"w","start":1.5,"end":2.5,"score":0.25},
                                                         {"start":2.9,"end":3.002}]},
        {"start":0.0,"end":3.002,"text":"unmapped"},
        {"start":-0.5,"end":1.0,"text":"before"}]})"),
                                   map, 10.0, 21.0);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(platform::json::to_json(*kept).dump(),
              R"([{"start":10.0,"end":21.0,"text":"all","words":[{"word":"w","start":11.5,"end":20.5,"confidence":0.25}]}])");
    auto none = map_aligned_source(response(R"({"segments":[{"start":0.0,"end":0.5}]})"), map, 10.6, 21.0);
    EXPECT_EQ(none.error(), "w2v2-align returned no usable segments");
    EXPECT_EQ(map_aligned_source(response("{}"), map, 10, 21).error(), "w2v2-align returned no usable segments");
    auto window = map_aligned_window(response(R"({"segments":[{"start":0.5,"text":"no end"},{"start":-1,"end":0.5,"text":"x",
        "words":[{"word":"a","start":0.1,"end":0.2,"score":null}]}]})"), 4.0, 5.0);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(platform::json::to_json(*window).dump(),
              R"([{"start":4.0,"end":4.5,"text":"x","words":[{"word":"a","start":4.1,"end":4.2,"confidence":null}]}])");
}

struct FakeAligner final : tb::W2V2AlignRunner {
    std::vector<tb::TarnikW2V2AlignRequest> seen;
    std::optional<std::string> failure;
    platform::Result<tb::TarnikW2V2AlignResponse> run(tb::TarnikW2V2AlignRequest const& request) override {
        seen.push_back(request);
        auto wav = speech_testing::read_wav_facts(request.audio);
        if (!wav) return std::unexpected(wav.error());
        if (failure) return std::unexpected(*failure);
        tb::TarnikW2V2AlignResponse out;
        out.segments.push_back({.text = request.text.value_or(""), .start = 0.1, .end = double(wav->frames) / wav->rate,
                                .words = {{.word = "hello", .start = 0.1, .end = 0.4, .score = 0.75}}});
        return out;
    }
};

class RealignMedia : public ::testing::Test {
protected:
    void SetUp() override {
        media_test::install_system_tools();
        auto app = commands::testing::CommandTestApp::start("realign", {.on_event = [this](auto const& e) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(e.name);
        }});
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
        m_project = m_app->root() / "project";
        fs::create_directories(m_project);
        media_test::sox({"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", (m_project / "extract_1_0.wav").string(), "synth",
                         "3", "sine", "440"});
        std::ofstream(m_project / "project.json")
            << R"({"files":[{"id":1,"probed":true,"filePath":"a.wav","removed":false,"info":{"duration":3000,"size":1,)"
               R"("bitRate":"1","formatName":"wav","streams":[{"id":0,"streamType":"audio","codecName":"pcm_s16le",)"
               R"("audioExtract":{"sampleRate":16000,"filePath":"extract_1_0.wav"}}]}}]})";
        speech_testing::select_models(m_app->data_dir(), "whisper-tiny-mlx");
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        auto out = m_events;
        m_events.clear();
        return out;
    }
    Json args(Json extra = Json::object()) {
        Json a = {{"projectPath", m_project.string()}, {"trackKey", "1:0"}, {"segmentId", "s1"}, {"windowStartMs", 1000},
                  {"windowEndMs", 2000}, {"jobId", "rj"}, {"text", "hello there"}};
        a.update(extra);
        return a;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::unique_ptr<commands::testing::CommandTestApp> m_app;
    fs::path m_project;
};

TEST_F(RealignMedia, AlignsOrFallsBackToOneCoarseSegment) {
    std::vector<std::string> ran = {"segment:process:queued", "segment:process:started", "segment:process:completed"};
    // No wav2vec2 model: the coarse segment, with the resolver's reason.
    auto answer = m_app->invoke("realign_segment", args());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(),
              R"({"segments":[{"start":1.0,"end":2.0,"text":"hello there","words":[]}],"alignment_failed":true,)"
              R"("alignment_error":"Model 'wav2vec2-base-960h-mlx' is not downloaded at )" +
                  (m_app->data_dir() / "models" / "wav2vec2-base-960h-mlx").string() + "\"}");
    EXPECT_EQ(events(), ran);

    fs::create_directories(m_app->data_dir() / "models" / "wav2vec2-base-960h-mlx");
    auto aligner = std::make_shared<FakeAligner>();
    tb::ScopedRunner<tb::W2V2AlignJob> runner(aligner);
    answer = m_app->invoke("realign_segment", args({{"slices", Json::array({{{"sourceOffsetMs", 1000}, {"durationMs", 500}},
                                                                             {{"sourceOffsetMs", 2500}, {"durationMs", 500}}})}}));
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // The aligned segment reaches the snippet's end, which maps to the last slice's end (3.0), clipped to 2.0.
    EXPECT_EQ(answer.value.dump(), R"({"segments":[{"start":1.1,"end":2.0,"text":"hello there","words":[)"
                                   R"({"word":"hello","start":1.1,"end":1.4,"confidence":0.75}]}],"alignment_failed":false,"alignment_error":null})");
    ASSERT_EQ(aligner->seen.size(), 1u);
    EXPECT_EQ(aligner->seen[0].text, "hello there");
    auto stream = media_test::probe_stream(m_project / "segments/transcribe/1_0/s1--realign-v1.wav");
    EXPECT_EQ(stream.value("duration_ts", 0), 16000);
    events();

    answer = m_app->invoke("realign_segment_composition", args({{"sampleRateHz", 8000}, {"timelineJson", nullptr}}));
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["alignment_failed"], false);
    EXPECT_EQ(answer.value["segments"][0]["start"], 1.1);
    EXPECT_EQ(answer.value["segments"][0]["end"], 2.0);
    EXPECT_EQ(events(), ran);
    EXPECT_EQ(media_test::probe_stream(m_project / "segments/transcribe/1_0/s1--realign-comp-v1.wav").value("sample_rate", ""), "8000");
    EXPECT_FALSE(fs::exists(m_project / "segments/transcribe/1_0/s1--realign-comp-v1.ff"));

    aligner->failure = "no speech";
    answer = m_app->invoke("realign_segment", args());
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value["alignment_error"],
              "w2v2-align call through the bridge failed: tarnik-bridge tarnik_w2v2_align_run failed "
              "(code=w2v2_align_run_failed): no speech");
    events();

    struct Case {
        Json change;
        std::string error;
        std::vector<std::string> events;
    };
    std::vector<Case> cases = {
        {{{"windowEndMs", 1000}}, "invalid realign window (non\u2011positive duration)", {}},
        {{{"sampleRateHz", 0}}, "invalid sampleRateHz 0", {}},
        {{{"segmentId", ".."}}, "invalid segment id '..'", {}},
        {{{"trackKey", "9:0"}}, "file id 9 not found in project", {}},
        {{{"slices", Json::array({{{"sourceOffsetMs", 1000}, {"durationMs", 0}}})}},
         "no non\u2011empty slices provided for realign",
         {"segment:process:queued", "segment:process:started", "segment:process:failed"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        answer = m_app->invoke("realign_segment", args(c.change));
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json(c.error));
        EXPECT_EQ(events(), c.events);
    }
}

}  // namespace
}  // namespace fendra::realign
