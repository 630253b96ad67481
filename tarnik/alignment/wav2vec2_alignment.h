#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tarnik/alignment/alignment_config.h"
#include "tarnik/wav2vec2/ctc_network.h"
#include "tarnik/wav2vec2/ctc_tokenizer.h"

// The forced aligner: times a known transcript against 16 kHz mono speech with a CTC network.
// Everything runs on the calling thread; nothing is kept between calls.
namespace tarnik::alignment {

// The aligned segments, and how many of them are their segment's fallback (the input text and
// times with no words) because they could not be aligned.
struct AlignmentResult {
    std::vector<Wav2Vec2AlignedSegment> segments;
    int64_t fallbacks = 0;
};

// One aligned segment per input segment, in input order. A segment that cannot be aligned
// (no usable text, too few frames, past the audio's end, a trellis over kMaxTrellisCells)
// keeps its fallback; nothing fails. Models whose padding is not masked (feat_extract_norm other
// than "layer") run one segment per network call, so a segment's times never depend on its
// neighbours.
AlignmentResult align_segments(std::span<Wav2Vec2AlignmentInputSegment const> segments,
                               std::span<float const> waveform, wav2vec2::CtcNetwork const& model,
                               wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer, double sample_rate,
                               std::optional<std::string> const& language_code,
                               Wav2Vec2AlignmentConfig const& config);

// The whole waveform as one segment of `text`, split into sentence segments (at least one).
// Fails only for a transcript whose trellis would exceed kMaxTrellisCells, naming T and J.
platform::Result<AlignmentResult> align_text(std::string const& text, std::span<float const> waveform,
                                             wav2vec2::CtcNetwork const& model,
                                             wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer, double sample_rate,
                                             std::optional<std::string> const& language_code,
                                             Wav2Vec2AlignmentConfig const& config);

// ---- the steps, for tests ----------------------------------------------------------------------

// Trimmed, cut at "-" or "_", first piece lower-cased: " ZH-Hant " gives "zh"; absent when empty.
std::optional<std::string> normalized_alignment_language_code(std::optional<std::string> const& code);

// Single-character tokens (as written and lower-cased) to their ids, visiting the vocabulary in
// ascending id order so that the higher id wins a shared character; the word delimiter last.
std::map<std::string, int64_t> make_character_dictionary(wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer);

CleanedTranscript clean_transcript(std::string const& text, wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer,
                                   std::map<std::string, int64_t> const& char_dictionary,
                                   bool language_has_no_spaces);

// Consecutive groups of at most `batch_size` indices.
std::vector<std::vector<int64_t>> make_batch_groups(std::span<int64_t const> ready_indices, int64_t batch_size);

// Sentence sub-segments of an aligned segment (by ICU's root-locale sentence rules), and the
// merge of sub-segments with equal times.
std::vector<Wav2Vec2AlignedSegment> split_into_sentence_subsegments(Wav2Vec2AlignedSegment const& base_segment,
                                                                    std::span<Wav2Vec2AlignedChar const> chars,
                                                                    bool language_has_no_spaces);
std::vector<Wav2Vec2AlignedSegment> merge_sentence_subsegments(std::vector<Wav2Vec2AlignedSegment> segments,
                                                               bool language_has_no_spaces);

}  // namespace tarnik::alignment
