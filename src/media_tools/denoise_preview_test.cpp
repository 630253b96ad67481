#include "src/media_tools/denoise_preview.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "src/media_tools/media_test_support.h"
#include "src/media_tools/segment_cancel.h"

namespace fendra::denoise {
namespace {

namespace fs = std::filesystem;

struct FilterCase {
    char const* name;
    float n;
    std::optional<float> r;
    std::optional<std::string> m;
    std::string expected;
};

class DenoiseFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DenoiseFilter, Table) {
    auto const& c = GetParam();
    auto r = denoise_filter(c.n, c.r, c.m);
    EXPECT_EQ(r ? *r : r.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, DenoiseFilter,
    ::testing::Values(FilterCase{"amount_only", 12, {}, {}, "afftdn=nr=12"},
                      FilterCase{"all", 20.5f, -40, "v", "afftdn=nr=20.5:nf=-40:nt=v"},
                      FilterCase{"amount_too_small", 0, {}, {}, "invalid denoise amount 0: expected 0.01 to 97"},
                      FilterCase{"floor_out_of_range", 12, -10, {}, "invalid denoise noise floor -10: expected -80 to -20"},
                      FilterCase{"unknown_type", 12, {}, "c", "invalid denoise noise type 'c': expected one of w, v, s"}),
    [](auto const& row) { return std::string(row.param.name); });

struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::string, platform::json::Json>> events;
    EventSink sink() {
        return [this](std::string const& name, platform::json::Json payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, std::move(payload));
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto const& [name, payload] : events) {
            if (out.empty() || out.back() != name) out.push_back(name);
        }
        return out;
    }
};

class DenoiseMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_test::install_system_tools();
        auto tmp = platform::fs::TempDir::create("fendra-denoise");
        ASSERT_TRUE(tmp) << tmp.error();
        s_tmp = new platform::fs::TempDir(std::move(*tmp));
        std::ofstream(s_tmp->path() / "project.json") << R"({"files":[]})";
        // A tone buried in white noise, and ten minutes of it for the cancel test.
        media_test::run_tool("/usr/bin/ffmpeg",
                             {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=3",
                              "-f", "lavfi", "-i", "anoisesrc=color=white:amplitude=0.02:sample_rate=48000:duration=3",
                              "-filter_complex", "amix=inputs=2:normalize=0", "-c:a", "pcm_s16le", "-y",
                              (s_tmp->path() / "noisy.wav").string()});
        media_test::run_tool("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                                 "anoisesrc=amplitude=0.2:sample_rate=48000:duration=600", "-c:a",
                                                 "pcm_s16le", "-y", (s_tmp->path() / "long.wav").string()});
    }
    static void TearDownTestSuite() { delete s_tmp; }

    DenoiseRequest request(std::string job, std::string source = "noisy.wav") const {
        return DenoiseRequest{.project_dir = s_tmp->path(), .file_id = "1", .stream_id = "0", .track_key = "1:0",
                              .segment_id = "seg-a", .source_rel_path = std::move(source), .source_offset_ms = 500,
                              .duration_ms = 2000, .n = 30, .r = -30.0f, .m = std::nullopt,
                              .job_id = std::move(job)};
    }

    static platform::fs::TempDir* s_tmp;
};

platform::fs::TempDir* DenoiseMedia::s_tmp = nullptr;

TEST_F(DenoiseMedia, CleansTheSegmentWithEvents) {
    Recorded recorded;
    auto out = denoise_segment_preview(request("job-ok"), recorded.sink());
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->starts_with((s_tmp->path() / "cache" / "denoise" / "denoise_1_0_").string())) << *out;
    auto samples = media_test::decode_s16(*out);
    EXPECT_EQ(samples.size(), 2u * 48000);
    auto original = media_test::decode_s16(s_tmp->path() / "noisy.wav");
    // The energy of the sample-to-sample differences is almost all noise (a 300 Hz tone changes
    // little between samples): the denoiser must take most of it away and keep the tone.
    auto difference_energy = [](std::vector<int16_t> const& x, size_t begin, size_t end) {
        double sum = 0;
        for (size_t i = begin + 1; i < end; ++i) sum += double(x[i] - x[i - 1]) * double(x[i] - x[i - 1]);
        return sum / double(end - begin);
    };
    double const before = difference_energy(original, 48000, 120000);
    double const after = difference_energy(samples, 24000, 96000);
    EXPECT_LT(after, before * 0.2) << before << " -> " << after;
    EXPECT_NEAR(media_test::zero_crossings_per_second(samples, 24000, 96000, 48000), 600, 30);

    auto names = recorded.names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "segment:process:queued");
    EXPECT_EQ(names[1], "segment:process:started");
    EXPECT_EQ(names.back(), "segment:process:completed");
    auto const& last = recorded.events.back().second;
    EXPECT_EQ(last.dump(), fmt::format(R"({{"jobId":"job-ok","trackKey":"1:0","segmentId":"seg-a","percent":100,)"
                                       R"("filePath":"{}","error":null,"kind":"denoise"}})",
                                       *out));
    EXPECT_FALSE(segment_process::is_cancel_requested("job-ok"));
}

TEST_F(DenoiseMedia, CancelBeforeAndDuringTheRun) {
    segment_process::get_or_create_cancel_flag("early")->store(true);
    Recorded early;
    auto r = denoise_segment_preview(request("early"), early.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(early.names(), (std::vector<std::string>{"segment:process:queued", "segment:process:started",
                                                       "segment:process:cancelled"}));

    auto long_request = request("late", "long.wav");
    long_request.duration_ms = 590'000;
    std::atomic<bool> progressed{false};
    Recorded late;
    auto sink = late.sink();
    std::chrono::steady_clock::time_point cancelled_at;
    platform::Result<std::string> result;
    std::thread job([&] {
        result = denoise_segment_preview(long_request, [&](std::string const& name, platform::json::Json payload) {
            if (name == "segment:process:progress" && !progressed.exchange(true)) {
                cancelled_at = std::chrono::steady_clock::now();
                segment_process::get_or_create_cancel_flag("late")->store(true);  // what cancel_segment_job does
            }
            sink(name, std::move(payload));
        });
    });
    job.join();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_EQ(late.names().back(), "segment:process:cancelled");
    EXPECT_LT(ms.count(), 250) << "cancel took " << ms.count() << " ms";
    EXPECT_FALSE(segment_process::is_cancel_requested("late"));
}

TEST_F(DenoiseMedia, ArgumentFaultsSendNoEvent) {
    Recorded recorded;
    auto bad_key = request("x");
    bad_key.track_key = "nope";
    EXPECT_EQ(denoise_segment_preview(bad_key, recorded.sink()).error(), "invalid file id in track_key");
    auto missing = request("x", "none.wav");
    EXPECT_EQ(denoise_segment_preview(missing, recorded.sink()).error(),
              "audio input not found: " + (s_tmp->path() / "none.wav").string());
    EXPECT_TRUE(recorded.events.empty());

    // Ids become part of the output's name: only numbers as a track key holds them pass, and a
    // refused one is named. Nothing is written for any of them.
    struct IdCase {
        std::string file_id, stream_id, error;
    };
    IdCase const ids[] = {
        {"/../../x", "0", "invalid file id '/../../x'"},
        {"1", "../../../escape", "invalid stream id '../../../escape'"},
        {"1/2", "0", "invalid file id '1/2'"},
        {"", "0", "invalid file id ''"},
        {"1", "0 ", "invalid stream id '0 '"},
        {"99999999999", "0", "invalid file id '99999999999'"},
    };
    for (auto const& c : ids) {
        auto bad = request("z");
        bad.file_id = c.file_id;
        bad.stream_id = c.stream_id;
        EXPECT_EQ(denoise_segment_preview(bad, recorded.sink()).error(), c.error);
    }
    // Only a project folder (one holding project.json) is written into.
    platform::fs::TempDir bare = *platform::fs::TempDir::create("fendra-not-a-project");
    std::filesystem::copy_file(s_tmp->path() / "noisy.wav", bare.path() / "noisy.wav");
    auto outside = request("z");
    outside.project_dir = bare.path();
    EXPECT_EQ(denoise_segment_preview(outside, recorded.sink()).error(),
              "not a project folder (no project.json): " + bare.path().string());
    outside.project_dir = "/";
    outside.source_rel_path = (s_tmp->path() / "noisy.wav").string();
    EXPECT_EQ(denoise_segment_preview(outside, recorded.sink()).error(), "not a project folder (no project.json): /");
    EXPECT_FALSE(std::filesystem::exists(bare.path() / "cache"));
    EXPECT_TRUE(recorded.events.empty());

    std::ofstream(s_tmp->path() / "text.wav") << "not audio";
    auto broken = request("y", "text.wav");
    auto r = denoise_segment_preview(broken, recorded.sink());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("ffmpeg failed for denoise: ")) << r.error();
    EXPECT_EQ(recorded.names().back(), "segment:process:failed");
    EXPECT_EQ(recorded.events.back().second["error"], r.error());
}

}  // namespace
}  // namespace fendra::denoise
