#include "tarnik/alignment/alignment_config.h"

#include <fmt/format.h>

#include <cstdio>

namespace tarnik::alignment {

platform::Result<Wav2Vec2AlignmentConfig> Wav2Vec2AlignmentConfig::create(
    int64_t beam_width, int64_t min_samples, std::set<std::string> languages_without_spaces,
    bool return_char_alignments, int64_t batch_size, bool debug) {
    if (beam_width < 1) return platform::fail("beamWidth must be >= 1");
    if (min_samples < 1) return platform::fail("minSamples must be >= 1");
    if (batch_size < 1) return platform::fail("batchSize must be >= 1");
    Wav2Vec2AlignmentConfig c;
    c.m_beam_width = beam_width;
    c.m_min_samples = min_samples;
    c.m_languages_without_spaces = std::move(languages_without_spaces);
    c.m_return_char_alignments = return_char_alignments;
    c.m_batch_size = batch_size;
    c.m_debug = debug;
    return c;
}

void Wav2Vec2AlignmentConfig::log_line(std::string_view message) const {
    if (!m_debug) return;
    std::string line = fmt::format("[wav2vec2-align] {}\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tarnik::alignment
