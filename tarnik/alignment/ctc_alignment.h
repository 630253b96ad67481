#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnik/alignment/alignment_config.h"

// The CTC work on one utterance, on the host: log-softmax, trellis, beam backtracking, character
// spans, frames to seconds, characters and words.
namespace tarnik::alignment {

// The most trellis cells (frames x tokens) one utterance may need: 1 GiB of floats.
inline constexpr int64_t kMaxTrellisCells = int64_t{1} << 28;

struct CTCPoint {
    int64_t token_index = 0;
    int64_t time_index = 0;
    double probability = 0;
};

struct CTCCharSegment {
    int64_t token_index = 0;  // the path's token, so a token without frames shifts no other one
    std::string character;
    int64_t start = 0;  // first frame
    int64_t end = 0;    // last frame + 1
    double score = 0;
};

// Row-wise log-softmax of T x V logits, in f32.
std::vector<float> compute_log_softmax_host(std::span<float const> logits, int64_t time_steps, int64_t vocab_size);

// The T x J trellis: cell (t, j) is the best log-probability of having emitted tokens 1..j within
// frames 0..t-1 (token 0 is taken as reached at frame 0). Staying on a token consumes the frame's
// blank, moving to the next consumes that token's class (a -1 token: the frame's best non-blank
// class). Absent for T < J, an empty transcript, a blank id outside the classes or a size mismatch.
std::optional<std::vector<float>> build_ctc_trellis(std::span<float const> emission, int64_t time_steps,
                                                    int64_t vocab_size, std::span<int64_t const> tokens,
                                                    int64_t blank_id);

// The best monotonic path back from (J - 1, T - 1) by a beam of `beam_width` states, one point
// per frame in ascending frame order. Frame t - 1 of a move out of state (j, t) belongs to token
// j: its blank when staying, its own class when j was emitted there. Paths of the beam share
// their prefixes.
std::optional<std::vector<CTCPoint>> backtrack_beam(std::span<float const> trellis, std::span<float const> emission,
                                                    int64_t time_steps, int64_t vocab_size,
                                                    std::span<int64_t const> tokens, int64_t blank_id,
                                                    int64_t beam_width);

// One span per run of equal token indices that lies inside the transcript, with the run's mean
// probability.
std::vector<CTCCharSegment> merge_repeats(std::span<CTCPoint const> path, std::span<std::string const> transcript);

// Words over one character record per text character: maximal runs of non-white-space
// characters, or every non-white-space character with times in a language without spaces.
std::vector<Wav2Vec2AlignedWord> build_words(std::string_view text, std::span<Wav2Vec2AlignedChar const> chars,
                                             bool language_has_no_spaces);
std::optional<Wav2Vec2AlignedWord> build_word_from_chars(std::string const& word_text,
                                                         std::span<int64_t const> indices,
                                                         std::span<Wav2Vec2AlignedChar const> chars);

// Whether a character (grapheme cluster) is white space: every code point in "whitespaces and
// newlines"; the empty string counts as white space.
bool is_white_space_character(std::string_view character);

struct FinalizeOptions {
    int64_t blank_id = 0;
    // The vocabulary's word delimiter: when present and T >= J + 2 the transcript is wrapped in it
    // at both ends, so leading silence does not join the first word and the last word ends where
    // the delimiter after it is emitted. The two wrapping tokens get no records.
    std::optional<int64_t> word_delimiter_id;
    bool language_has_no_spaces = false;
    bool with_chars = true;  // character records in the result
};

// The aligned segment of one prepared segment from its T x V logits, or nullopt when it cannot be
// aligned. Every time is clamped into [seg_start, seg_end].
std::optional<Wav2Vec2AlignedSegment> align_utterance(PreparedAlignmentSegment const& prepared,
                                                      std::span<float const> logits, int64_t time_steps,
                                                      int64_t vocab_size, FinalizeOptions const& options,
                                                      Wav2Vec2AlignmentConfig const& config);
// align_utterance, or the prepared segment's fallback.
Wav2Vec2AlignedSegment finalize_alignment(PreparedAlignmentSegment const& prepared, std::span<float const> logits,
                                          int64_t time_steps, int64_t vocab_size, FinalizeOptions const& options,
                                          Wav2Vec2AlignmentConfig const& config);

// The tokens the trellis runs over for a cleaned transcript and T frames (wrapped or not).
std::vector<int64_t> trellis_tokens(CleanedTranscript const& cleaned, int64_t time_steps,
                                    std::optional<int64_t> word_delimiter_id);

}  // namespace tarnik::alignment
