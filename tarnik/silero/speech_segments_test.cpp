// The segmentation rules on hand-made probability tracks (one value per 512-sample window).

#include "tarnik/silero/speech_segments.h"

#include <gtest/gtest.h>

namespace {

using tarnik::silero::SegmentationSettings;
using tarnik::silero::speech_segments;

// A track of runs: {probability, windows}.
std::vector<float> track(std::vector<std::pair<float, int>> const& runs) {
    std::vector<float> p;
    for (auto [value, n] : runs) p.insert(p.end(), size_t(n), value);
    return p;
}

struct Case {
    char const* name;
    std::vector<std::pair<float, int>> runs;
    std::function<void(SegmentationSettings&)> adjust;
    std::vector<std::pair<double, double>> spans;  // in samples
};

class SpeechSegments : public ::testing::TestWithParam<Case> {};

TEST_P(SpeechSegments, Table) {
    auto const& c = GetParam();
    SegmentationSettings settings;
    if (c.adjust) c.adjust(settings);
    auto p = track(c.runs);
    auto got = speech_segments(p, int64_t(p.size()) * 512, settings);
    ASSERT_EQ(got.size(), c.spans.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].startS * 16000, c.spans[i].first) << c.name << " span " << i;
        EXPECT_DOUBLE_EQ(got[i].endS * 16000, c.spans[i].second) << c.name << " span " << i;
    }
}

// Windows are 512 samples; the default padding is 480 samples, minimum silence 1600, minimum
// speech 4000.
INSTANTIATE_TEST_SUITE_P(
    All, SpeechSegments,
    ::testing::Values(
        Case{"silence", {{0.01f, 50}}, {}, {}},
        Case{"one_span_padded", {{0.0f, 10}, {0.9f, 20}, {0.0f, 20}}, {}, {{10 * 512 - 480, 30 * 512 + 480}}},
        Case{"too_short_dropped", {{0.0f, 10}, {0.9f, 5}, {0.0f, 20}}, {}, {}},
        // A dip to 0.75 is above the end threshold (0.70), so speech goes on.
        Case{"dip_above_end_threshold",
             {{0.0f, 10}, {0.9f, 10}, {0.75f, 10}, {0.9f, 10}, {0.0f, 20}},
             {},
             {{10 * 512 - 480, 40 * 512 + 480}}},
        // Two windows (1024 samples) of silence are shorter than 100 ms: one span.
        Case{"short_silence_bridged",
             {{0.0f, 10}, {0.9f, 10}, {0.1f, 2}, {0.9f, 10}, {0.0f, 20}},
             {},
             {{10 * 512 - 480, 32 * 512 + 480}}},
        // Five windows separate them (the fifth sees 2048 samples of silence); the gap is wider
        // than two paddings.
        Case{"silence_splits",
             {{0.0f, 10}, {0.9f, 10}, {0.1f, 5}, {0.9f, 10}, {0.0f, 20}},
             {},
             {{10 * 512 - 480, 20 * 512 + 480}, {25 * 512 - 480, 35 * 512 + 480}}},
        // A gap narrower than two paddings is shared half and half.
        Case{"close_neighbours_share_the_gap",
             {{0.0f, 10}, {0.9f, 10}, {0.1f, 5}, {0.9f, 10}, {0.0f, 20}},
             [](SegmentationSettings& s) { s.speechPadS = 0.1; },
             {{10 * 512 - 1600, 20 * 512 + 1280}, {25 * 512 - 1280, 35 * 512 + 1600}}},
        Case{"speech_to_the_end", {{0.0f, 10}, {0.9f, 20}}, {}, {{10 * 512 - 480, 30 * 512}}},
        Case{"threshold_zero_is_all_speech",
             {{0.0f, 20}},
             [](SegmentationSettings& s) { s.threshold = 0; },
             {{0, 20 * 512}}},
        // 1 s maximum (14528 samples after the window and the paddings): the span is cut at its
        // longest silence, 6 windows beating 4, and goes on after it; the rest is cut where it
        // reaches the maximum again.
        Case{"max_speech_cuts_at_longest_silence",
             {{0.9f, 6}, {0.1f, 4}, {0.9f, 6}, {0.1f, 6}, {0.9f, 30}, {0.0f, 10}},
             [](SegmentationSettings& s) {
                 s.maxSpeechDurationS = 1.0;
                 s.minSilenceDurationS = 0.5;
             },
             {{0, 16 * 512 + 480}, {22 * 512 - 480, 51 * 512 + 480}}},
        // The same silences hold 0.5 (below the end threshold, above the splitting threshold):
        // no cut candidates, so the span is cut where it reaches the maximum, and so is the next
        // one, in the silence that closes it.
        Case{"max_speech_without_quiet_silence",
             {{0.9f, 6}, {0.5f, 4}, {0.9f, 6}, {0.5f, 6}, {0.9f, 30}, {0.0f, 10}},
             [](SegmentationSettings& s) {
                 s.maxSpeechDurationS = 1.0;
                 s.minSilenceDurationS = 0.5;
             },
             {{0, 29 * 512 + 256}, {29 * 512 + 256, 59 * 512 + 480}}}),
    [](auto const& row) { return std::string(row.param.name); });

}  // namespace
