#include "src/transcription/snippet_transcript.h"

#include <cmath>
#include <functional>
#include <limits>
#include <system_error>

namespace fendra::transcription {

namespace fs = std::filesystem;

namespace {

uint64_t snippet_saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// x seconds as whole milliseconds, halves away from zero; none when negative or beyond range.
std::optional<uint64_t> to_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    double ms = std::round(seconds * 1000.0);
    if (!(ms < 9.2e18)) return std::nullopt;
    return static_cast<uint64_t>(ms);
}

std::optional<uint64_t> lookup(SliceMap const& map, uint64_t t) {
    for (auto const& e : map.entries)
        if (e.snippet_start_ms <= t && t < e.snippet_end_ms) return snippet_saturating_add(e.source_offset_ms, t - e.snippet_start_ms);
    return std::nullopt;
}

void append_text(std::string& joined, std::string const& text) {
    if (text.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += text;
}

using SpanMap = std::function<std::optional<std::pair<double, double>>(std::optional<double>, std::optional<double>)>;

// Segments and their words through `span` (none: dropped), texts joined.
SegmentUpdatePayload map_transcript(MorvelTranscript const& transcript, SpanMap const& span) {
    SegmentUpdatePayload payload;
    if (!transcript.segments) return payload;
    for (auto const& segment : *transcript.segments) {
        auto kept = span(segment.start, segment.end);
        if (!kept) continue;
        SegmentSnippet out{kept->first, kept->second, segment.text.value_or(""), {}};
        append_text(payload.text, out.text);
        for (auto const& word : segment.words.value_or(std::vector<MorvelWord>{})) {
            auto w = span(word.start, word.end);
            if (!w) continue;
            SegmentUpdateWord mapped{word.word.value_or(""), w->first, w->second, word.confidence};
            out.words.push_back(mapped);
            payload.words.push_back(std::move(mapped));
        }
        payload.segments.push_back(std::move(out));
    }
    return payload;
}

}  // namespace

platform::Result<MorvelTranscript> parse_morvel_transcript(std::string_view text) {
    return platform::json::read_text<MorvelTranscript>(text);
}

SliceMap build_slice_map(std::vector<audio_snippets::SourceSlice> const& slices) {
    SliceMap map;
    for (auto const& slice : slices) {
        if (slice.duration_ms == 0) continue;
        uint64_t end = snippet_saturating_add(map.total_ms, slice.duration_ms);
        map.entries.push_back({map.total_ms, end, slice.source_offset_ms});
        map.total_ms = end;
    }
    return map;
}

std::optional<uint64_t> map_snippet_start_ms(SliceMap const& map, double seconds) {
    auto t = to_ms(seconds);
    if (!t) return std::nullopt;
    return lookup(map, *t);
}

std::optional<uint64_t> map_snippet_end_ms(SliceMap const& map, double seconds) {
    auto t = to_ms(seconds);
    if (!t) return std::nullopt;
    if (!map.entries.empty() && (*t > map.total_ms ? *t - map.total_ms : map.total_ms - *t) <= 1) {
        auto const& last = map.entries.back();
        return snippet_saturating_add(last.source_offset_ms, last.snippet_end_ms - last.snippet_start_ms);
    }
    return lookup(map, *t);
}

SegmentUpdatePayload map_source_transcript(MorvelTranscript const& transcript, SliceMap const& map,
                                           double window_start_sec, double window_end_sec) {
    auto span = [&](std::optional<double> start, std::optional<double> end) -> std::optional<std::pair<double, double>> {
        auto s = map_snippet_start_ms(map, start.value_or(0));
        auto e = map_snippet_end_ms(map, end.value_or(0));
        if (!s || !e) return std::nullopt;
        double start_sec = double(*s) / 1000.0, end_sec = double(*e) / 1000.0;
        if (start_sec >= window_end_sec || end_sec <= window_start_sec) return std::nullopt;
        return std::pair{std::max(start_sec, window_start_sec), std::min(end_sec, window_end_sec)};
    };
    return map_transcript(transcript, span);
}

SegmentUpdatePayload map_window_transcript(MorvelTranscript const& transcript, double window_start_sec,
                                           double window_end_sec) {
    auto span = [&](std::optional<double> start, std::optional<double> end) -> std::optional<std::pair<double, double>> {
        double s = start.value_or(0);
        double e = end ? *end : s;
        double abs_start = window_start_sec + s, abs_end = window_start_sec + e;
        double lo = std::max(abs_start, window_start_sec), hi = std::min(abs_end, window_end_sec);
        // Comparisons with NaN are false, so such a span is dropped.
        if (!(abs_start < window_end_sec && abs_end > window_start_sec && hi > lo)) return std::nullopt;
        return std::pair{lo, hi};
    };
    return map_transcript(transcript, span);
}

std::string describe_path(fs::path const& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        std::string reason = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
        return fmt::format("path={} exists=false error={}", path.string(), reason);
    }
    bool is_file = fs::is_regular_file(status);
    uintmax_t bytes = is_file ? fs::file_size(path, ec) : 0;
    return fmt::format("path={} exists=true is_file={} bytes={}", path.string(), is_file, ec ? 0 : bytes);
}

platform::Result<void> check_segment_id(std::string_view id) {
    bool bad = id.empty() || id.size() > 200 || id == "." || id == ".." ||
               id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (bad) return platform::fail("invalid segment id '{}'", id);
    return {};
}

}  // namespace fendra::transcription
