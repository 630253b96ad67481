#include "tarnik/whisper/vad_regions.h"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

namespace tarnik::whisper {
namespace {

using Spans = std::vector<WhisperVADSegment>;
using Regions = std::vector<std::pair<double, double>>;

struct PlanCase {
    char const* name;
    Spans spans;
    Regions regions;
};
class WhisperRegionPlanner : public ::testing::TestWithParam<PlanCase> {};
TEST_P(WhisperRegionPlanner, Merges) {
    auto const& c = GetParam();
    Regions got;
    for (auto const& r : makeRegions(c.spans, 1.0, 30.0)) got.emplace_back(r.start, r.end);
    EXPECT_EQ(got, c.regions);
}
INSTANTIATE_TEST_SUITE_P(
    All, WhisperRegionPlanner,
    ::testing::Values(PlanCase{"small_gap", {{0.0, 2.0}, {2.5, 4.0}}, {{0.0, 4.0}}},
                      PlanCase{"large_gap", {{0.0, 2.0}, {3.5, 4.0}}, {{0.0, 2.0}, {3.5, 4.0}}},
                      PlanCase{"gap_exactly_one", {{0.0, 2.0}, {3.0, 4.0}}, {{0.0, 4.0}}},
                      PlanCase{"length_exactly_thirty", {{0.0, 20.0}, {20.5, 30.0}}, {{0.0, 30.0}}},
                      PlanCase{"too_long_merged", {{0.0, 20.0}, {20.5, 31.0}}, {{0.0, 20.0}, {20.5, 31.0}}},
                      PlanCase{"out_of_order", {{2.5, 4.0}, {0.0, 2.0}}, {{0.0, 4.0}}},
                      PlanCase{"empty_and_nan_dropped", {{1.0, 1.0}, {NAN, 2.0}, {3.0, 2.0}}, {}},
                      PlanCase{"one_long_span", {{0.0, 45.0}}, {{0.0, 45.0}}},
                      PlanCase{"absorbed", {{0.0, 10.0}, {5.0, 6.0}}, {{0.0, 10.0}}},
                      PlanCase{"none", {}, {}}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(WhisperRegions, SliceOffsetAndPath) {
    EXPECT_EQ(sliceBounds(100000, {1.00001, 2.00001}, 16000), (std::pair<size_t, size_t>{16000, 32001}));
    EXPECT_EQ(sliceBounds(100, {1.0, 2.0}, 16000), (std::pair<size_t, size_t>{100, 100}));
    EXPECT_EQ(sliceBounds(100, {-1.0, 0.001}, 16000), (std::pair<size_t, size_t>{0, 16}));
    std::vector<float> samples(40000, 1.0f);
    EXPECT_EQ(slice(samples, {1.0, 2.0}, 16000).size(), 16000u);

    std::vector<WhisperSegment> segs{{0.0, 3.2, "a", {1}, std::vector<WhisperWord>{{"a", 0.5, 1.0, 0.5}}},
                                     {4.0, 5.0, "b", {}, std::nullopt}};
    auto moved = offsetSegments(segs, 12.5);
    EXPECT_DOUBLE_EQ(moved[0].start, 12.5);
    EXPECT_DOUBLE_EQ(moved[0].end, 15.7);
    EXPECT_DOUBLE_EQ((*moved[0].words)[0].start, 13.0);
    EXPECT_EQ((*moved[0].words)[0].confidence, 0.5);
    EXPECT_FALSE(moved[1].words);

    int calls = 0;
    std::filesystem::path seen;
    WhisperSpeechDetector detector = [&](auto const&, auto const& package) -> Result<Spans> {
        ++calls;
        seen = package;
        return Spans{{0.0, 2.0}, {2.5, 4.0}};
    };
    for (char const* blank : {"", " \n\t"}) {
        auto r = makeTranscribeRegions("a.wav", std::string(blank), detector);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "vadModelPath is required when vadModel is set to silero.");
    }
    EXPECT_FALSE(makeTranscribeRegions("a.wav", std::nullopt, detector));
    EXPECT_EQ(calls, 0);
    auto r = makeTranscribeRegions("a.wav", std::string(" ~/vad.mlpackage \n"), detector);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(seen, std::filesystem::path(std::string(std::getenv("HOME")) + "/vad.mlpackage"));
}

}  // namespace
}  // namespace tarnik::whisper
