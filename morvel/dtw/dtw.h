#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Monotonic alignment of text tokens to audio frames along the decoder's cross-attention, and
// the start time of each token from it. Plain host arithmetic.
namespace morvel::dtw {

// Path step k pairs row text_indices[k] with frame time_indices[k].
struct AlignmentPath {
    std::vector<int64_t> text_indices;
    std::vector<int64_t> time_indices;
};

// The path through rows (one per token, every row as long as the first) that collects the most
// weight; ties prefer the diagonal, then the row above. Empty for no rows or no frames.
AlignmentPath compute_dtw_alignment(std::vector<std::vector<float>> const& weights, size_t n_rows);

// One start time in seconds per text row: the frame where the path first reaches the row, clamped
// to the window's last encoder frame (feature_frames / 2 - 1), times seconds_per_frame, made
// non-decreasing.
std::vector<double> alignment_path_to_timestamps(AlignmentPath const& path, uint64_t feature_frames,
                                                 double seconds_per_frame);

}  // namespace morvel::dtw
