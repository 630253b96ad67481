#include "morvel/dtw/dtw.h"

#include <algorithm>
#include <limits>

namespace morvel::dtw {

AlignmentPath compute_dtw_alignment(std::vector<std::vector<float>> const& weights, size_t n_rows) {
    size_t const n = std::min(n_rows, weights.size());
    if (n == 0 || weights[0].empty()) return {};
    size_t const m = weights[0].size();
    size_t const w = m + 1;
    std::vector<float> cost((n + 1) * w, std::numeric_limits<float>::infinity());
    std::vector<int32_t> trace((n + 1) * w, -1);
    cost[0] = 0;
    for (size_t j = 1; j <= m; ++j) {
        for (size_t i = 1; i <= n; ++i) {
            float const c0 = cost[(i - 1) * w + j - 1], c1 = cost[(i - 1) * w + j], c2 = cost[i * w + j - 1];
            float taken;
            int32_t step;
            if (c0 <= c1 && c0 <= c2) {
                taken = c0;
                step = 0;
            } else if (c1 < c0 && c1 <= c2) {
                taken = c1;
                step = 1;
            } else {
                taken = c2;
                step = 2;
            }
            // A row shorter than the first counts as zero weight past its end.
            auto const& row = weights[i - 1];
            float const weight = j - 1 < row.size() ? row[j - 1] : 0.f;
            cost[i * w + j] = taken - weight;
            trace[i * w + j] = step;
        }
    }
    for (size_t j = 0; j <= m; ++j) trace[j] = 2;
    for (size_t i = 0; i <= n; ++i) trace[i * w] = 1;

    AlignmentPath path;
    int64_t i = int64_t(n), j = int64_t(m);
    while (i > 0 || j > 0) {
        path.text_indices.push_back(i - 1);
        path.time_indices.push_back(j - 1);
        int32_t const step = trace[size_t(i) * w + size_t(j)];
        if (step == 0) {
            --i;
            --j;
        } else if (step == 1) {
            --i;
        } else if (step == 2) {
            --j;
        } else {
            break;
        }
        if (i < 0 || j < 0) break;
    }
    std::reverse(path.text_indices.begin(), path.text_indices.end());
    std::reverse(path.time_indices.begin(), path.time_indices.end());
    return path;
}

std::vector<double> alignment_path_to_timestamps(AlignmentPath const& path, uint64_t feature_frames,
                                                 double seconds_per_frame) {
    std::vector<double> times;
    if (path.text_indices.empty() || path.time_indices.size() != path.text_indices.size()) return times;
    uint64_t const half = feature_frames / 2;
    int64_t const highest = half == 0 ? 0 : int64_t(half - 1);
    auto time_of = [&](size_t k) {
        if (feature_frames < 2) return 0.0;
        return double(std::clamp<int64_t>(path.time_indices[k], 0, highest)) * seconds_per_frame;
    };
    times.push_back(time_of(0));
    for (size_t k = 1; k < path.text_indices.size(); ++k)
        if (path.text_indices[k] != path.text_indices[k - 1]) times.push_back(time_of(k));
    for (size_t k = 1; k < times.size(); ++k) times[k] = std::max(times[k], times[k - 1]);
    return times;
}

}  // namespace morvel::dtw
