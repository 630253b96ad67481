#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "src/media_tools/audio_snippets.h"

// What the segment jobs read from a snippet transcript, how snippet time maps back to the track's
// time, and the records they answer with.
namespace fendra::transcription {

// The recogniser's transcript as the segment jobs read it: keys not listed are ignored, null is
// absent, a known key given twice is refused.
struct MorvelWord {
    std::optional<std::string> word;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<double> confidence;
};

struct MorvelSegment {
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> text;
    std::optional<std::vector<MorvelWord>> words;
};

struct MorvelTranscript {
    std::optional<std::vector<MorvelSegment>> segments;
};

inline auto const& json_schema(MorvelWord const*) {
    using platform::json::field;
    static auto const s = platform::json::record<MorvelWord>(
        "MorvelWord", field("word", &MorvelWord::word), field("start", &MorvelWord::start),
        field("end", &MorvelWord::end), field("confidence", &MorvelWord::confidence)).without_array_form();
    return s;
}
inline auto const& json_schema(MorvelSegment const*) {
    using platform::json::field;
    static auto const s = platform::json::record<MorvelSegment>(
        "MorvelSegment", field("start", &MorvelSegment::start), field("end", &MorvelSegment::end),
        field("text", &MorvelSegment::text), field("words", &MorvelSegment::words)).without_array_form();
    return s;
}
inline auto const& json_schema(MorvelTranscript const*) {
    using platform::json::field;
    static auto const s = platform::json::record<MorvelTranscript>(
        "MorvelTranscript", field("segments", &MorvelTranscript::segments)).without_array_form();
    return s;
}

platform::Result<MorvelTranscript> parse_morvel_transcript(std::string_view text);

// One kept slice: snippet times [snippet_start_ms, snippet_end_ms) come from source_offset_ms on.
struct SliceMapEntry {
    uint64_t snippet_start_ms = 0;
    uint64_t snippet_end_ms = 0;
    uint64_t source_offset_ms = 0;
};

struct SliceMap {
    std::vector<SliceMapEntry> entries;
    uint64_t total_ms = 0;
};

// The entries of the slices with a non-zero duration, back to back (sums saturate).
SliceMap build_slice_map(std::vector<audio_snippets::SourceSlice> const& slices);

// Source milliseconds of a snippet time in seconds: none for a negative or non-finite time or one
// outside every entry. The end form maps an end within 1 ms of the snippet's total length to the
// end of the last slice, so the last words of a snippet are not lost.
std::optional<uint64_t> map_snippet_start_ms(SliceMap const& map, double seconds);
std::optional<uint64_t> map_snippet_end_ms(SliceMap const& map, double seconds);

struct SegmentUpdateWord {
    std::string word;
    double start = 0;
    double end = 0;
    std::optional<double> confidence;
};

struct SegmentSnippet {
    double start = 0;
    double end = 0;
    std::string text;
    std::vector<SegmentUpdateWord> words;
};

struct SegmentUpdatePayload {
    std::string text;
    std::vector<SegmentUpdateWord> words;
    std::vector<SegmentSnippet> segments;
};

inline auto const& json_schema(SegmentUpdateWord const*) {
    using platform::json::field;
    static auto const s = platform::json::record<SegmentUpdateWord>(
        "SegmentUpdateWord", field("word", &SegmentUpdateWord::word), field("start", &SegmentUpdateWord::start),
        field("end", &SegmentUpdateWord::end), field("confidence", &SegmentUpdateWord::confidence));
    return s;
}
inline auto const& json_schema(SegmentSnippet const*) {
    using platform::json::field;
    static auto const s = platform::json::record<SegmentSnippet>(
        "SegmentSnippet", field("start", &SegmentSnippet::start), field("end", &SegmentSnippet::end),
        field("text", &SegmentSnippet::text), field("words", &SegmentSnippet::words));
    return s;
}
inline auto const& json_schema(SegmentUpdatePayload const*) {
    using platform::json::field;
    static auto const s = platform::json::record<SegmentUpdatePayload>(
        "SegmentUpdatePayload", field("text", &SegmentUpdatePayload::text),
        field("words", &SegmentUpdatePayload::words), field("segments", &SegmentUpdatePayload::segments));
    return s;
}

// Source time: snippet times through the slice map, kept where they fall in the window.
SegmentUpdatePayload map_source_transcript(MorvelTranscript const& transcript, SliceMap const& map,
                                           double window_start_sec, double window_end_sec);
// Composition time: snippet time 0 is the window start.
SegmentUpdatePayload map_window_transcript(MorvelTranscript const& transcript, double window_start_sec,
                                           double window_end_sec);

// "path={} exists=true is_file={} bytes={}" or "path={} exists=false error={}".
std::string describe_path(std::filesystem::path const& path);

// A segment id names files: non-empty, at most 200 bytes, no "/", "\" or NUL, not "." or "..".
platform::Result<void> check_segment_id(std::string_view segment_id);

}  // namespace fendra::transcription
