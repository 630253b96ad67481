// Alignment by dynamic time warping: the Part's small cases and a NumPy twin on random matrices.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "morvel/dtw/dtw.h"
#include "platform/process/process.h"

namespace morvel::dtw {
namespace {

TEST(Dtw, SmallCases) {
    auto const one = compute_dtw_alignment({{0.5f}}, 1);
    EXPECT_EQ(one.text_indices, (std::vector<int64_t>{0}));
    EXPECT_EQ(one.time_indices, (std::vector<int64_t>{0}));
    EXPECT_EQ(alignment_path_to_timestamps(one, 3000, 0.02), (std::vector<double>{0.0}));

    auto const ties = compute_dtw_alignment({{1.f, 1.f}, {1.f, 1.f}}, 2);
    EXPECT_EQ(ties.text_indices, (std::vector<int64_t>{0, 0, 1}));
    EXPECT_EQ(ties.time_indices, (std::vector<int64_t>{0, 1, 1}));
    EXPECT_EQ(alignment_path_to_timestamps(ties, 3000, 0.02), (std::vector<double>{0.0, 0.02}));

    EXPECT_TRUE(compute_dtw_alignment({}, 0).text_indices.empty());
    EXPECT_TRUE(compute_dtw_alignment({{}}, 1).text_indices.empty());
    EXPECT_TRUE(alignment_path_to_timestamps({}, 3000, 0.02).empty());

    // Frames clamp to the window: 10 s (1000 feature frames) stops at 499; 0 or 1 give zeros.
    AlignmentPath const late{{0, 1}, {1400, 1600}};
    EXPECT_EQ(alignment_path_to_timestamps(late, 1000, 0.02), (std::vector<double>{499 * 0.02, 499 * 0.02}));
    EXPECT_EQ(alignment_path_to_timestamps(late, 3000, 0.02), (std::vector<double>{1400 * 0.02, 1499 * 0.02}));
    EXPECT_EQ(alignment_path_to_timestamps(late, 1, 0.02), (std::vector<double>{0.0, 0.0}));
    AlignmentPath const backwards{{0, 1}, {30, 10}};
    EXPECT_EQ(alignment_path_to_timestamps(backwards, 3000, 0.02), (std::vector<double>{0.6, 0.6}));
}

TEST(Dtw, MatchesTheNumpyTwin) {
    platform::process::Command c{"/usr/bin/python3",
                                 {std::string(FENDRA_SOURCE_DIR) + "/scripts/golden/morvel_dtw_reference.py"}};
    auto const out = platform::process::run(c);
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    std::istringstream lines(out->stdout_bytes);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        auto const j = nlohmann::json::parse(line);
        auto const rows = j["rows"].get<std::vector<std::vector<float>>>();
        auto const path = compute_dtw_alignment(rows, rows.size());
        EXPECT_EQ(path.text_indices, j["text"].get<std::vector<int64_t>>()) << line;
        EXPECT_EQ(path.time_indices, j["time"].get<std::vector<int64_t>>()) << line;
        auto const times = alignment_path_to_timestamps(path, j["frames"].get<uint64_t>(), 0.02);
        auto const expected = j["times"].get<std::vector<double>>();
        ASSERT_EQ(times.size(), expected.size());
        for (size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(times[k], expected[k], 1e-12);
    }
    EXPECT_EQ(count, 60);
}

}  // namespace
}  // namespace morvel::dtw
