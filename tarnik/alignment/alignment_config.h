#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "tarnik/bridge/job_records.h"

// The forced aligner's settings, records and debug log. The input and output records are the
// bridge's own (one definition, one JSON form).
namespace tarnik::alignment {

using Wav2Vec2AlignmentInputSegment = bridge::W2V2AlignInputSegment;
using Wav2Vec2AlignedSegment = bridge::W2V2AlignedSegment;
using Wav2Vec2AlignedWord = bridge::W2V2AlignedWord;
using Wav2Vec2AlignedChar = bridge::W2V2AlignedChar;

// Thread: an immutable value.
class Wav2Vec2AlignmentConfig {
public:
    // Refuses a beam width, minimum sample count or batch size below 1, naming the setting
    // ("beamWidth must be >= 1").
    static platform::Result<Wav2Vec2AlignmentConfig> create(int64_t beam_width, int64_t min_samples,
                                                            std::set<std::string> languages_without_spaces,
                                                            bool return_char_alignments, int64_t batch_size,
                                                            bool debug);

    int64_t beam_width() const { return m_beam_width; }
    int64_t min_samples() const { return m_min_samples; }
    std::set<std::string> const& languages_without_spaces() const { return m_languages_without_spaces; }
    bool return_char_alignments() const { return m_return_char_alignments; }
    int64_t batch_size() const { return m_batch_size; }
    bool debug() const { return m_debug; }

    // Writes "[wav2vec2-align] <message>\n" to standard error at once when debug is set.
    void log_line(std::string_view message) const;

private:
    Wav2Vec2AlignmentConfig() = default;
    int64_t m_beam_width = 2;
    int64_t m_min_samples = 400;
    std::set<std::string> m_languages_without_spaces;
    bool m_return_char_alignments = true;
    int64_t m_batch_size = 4;
    bool m_debug = false;
};

// The transcript as the trellis sees it: one entry per kept character (grapheme cluster).
struct CleanedTranscript {
    std::vector<std::string> clean_chars;
    std::vector<int64_t> original_indices;  // character position in the segment's text
    std::vector<int64_t> tokens;            // vocabulary id, -1 for a character it lacks
    bool empty() const { return clean_chars.empty(); }
};

// One input segment on its way through the aligner. Its samples are only located here and
// normalised when the segment's batch runs, and its cleaned transcript is made again then, so an
// hour of segments holds neither a second copy of the audio nor of the transcript.
struct PreparedAlignmentSegment {
    Wav2Vec2AlignmentInputSegment segment;
    double seg_start = 0;
    double seg_end = 0;
    Wav2Vec2AlignedSegment fallback;
    std::optional<CleanedTranscript> cleaned;
    int64_t first_sample = 0;  // the slice [first_sample, first_sample + slice_length) of the waveform
    int64_t slice_length = 0;
    int64_t sample_count = 0;  // after padding to the minimum; 0 when the segment is not ready
    bool ready() const { return sample_count > 0; }
};

}  // namespace tarnik::alignment
