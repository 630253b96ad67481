#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/shell/app.h"
#include "src/bridge/tarnik_bridge_records.h"
#include "src/media_tools/audio_snippets.h"
#include "src/transcription/transcription.h"

// Re-timing an edited segment's text against its audio with the runtime's wav2vec2 aligner, in
// source time (slices of the extract) or composition time (a window of the edit). Alignment
// trouble answers one coarse segment over the window instead of failing.
//
// Thread: both jobs block (the render and the aligner); run them on a blocking worker.
namespace fendra::realign {

struct RealignWord {
    std::string word;
    double start = 0;
    double end = 0;
    std::optional<double> confidence;
};

struct RealignSegment {
    double start = 0;
    double end = 0;
    std::string text;
    std::vector<RealignWord> words;
};

struct RealignPayload {
    std::vector<RealignSegment> segments;
    bool alignment_failed = false;
    std::optional<std::string> alignment_error;
};

inline auto const& json_schema(RealignWord const*) {
    using platform::json::field;
    static auto const s = platform::json::record<RealignWord>("RealignWord", field("word", &RealignWord::word),
                                                              field("start", &RealignWord::start),
                                                              field("end", &RealignWord::end),
                                                              field("confidence", &RealignWord::confidence));
    return s;
}
inline auto const& json_schema(RealignSegment const*) {
    using platform::json::field;
    static auto const s = platform::json::record<RealignSegment>(
        "RealignSegment", field("start", &RealignSegment::start), field("end", &RealignSegment::end),
        field("text", &RealignSegment::text), field("words", &RealignSegment::words));
    return s;
}
inline auto const& json_schema(RealignPayload const*) {
    using platform::json::field;
    static auto const s = platform::json::record<RealignPayload>(
        "RealignPayload", field("segments", &RealignPayload::segments),
        field("alignment_failed", &RealignPayload::alignment_failed),
        field("alignment_error", &RealignPayload::alignment_error));
    return s;
}

struct RealignRequest {
    std::filesystem::path project_dir;
    std::string track_key;
    std::string segment_id;
    uint64_t window_start_ms = 0;
    uint64_t window_end_ms = 0;
    std::string job_id;
    std::string text;
    std::optional<std::vector<audio_snippets::SourceSlice>> slices;  // source form only
    std::optional<std::string> timeline_json;                        // composition form only
    std::optional<uint32_t> sample_rate_hz;
};

// The aligner's segments in source time through the slice map, clipped to the window; none kept
// is an error ("w2v2-align returned no usable segments").
platform::Result<std::vector<RealignSegment>> map_aligned_source(tarnik_bridge::W2v2AlignResponse const& response,
                                                                 transcription::SliceMap const& map,
                                                                 double window_start_sec, double window_end_sec);
platform::Result<std::vector<RealignSegment>> map_aligned_window(tarnik_bridge::W2v2AlignResponse const& response,
                                                                 double window_start_sec, double window_end_sec);

platform::Result<RealignPayload> realign_segment(platform::shell::App& app, RealignRequest const& request,
                                                 transcription::Emit const& emit);
platform::Result<RealignPayload> realign_segment_composition(platform::shell::App& app, RealignRequest const& request,
                                                             transcription::Emit const& emit);

}  // namespace fendra::realign
