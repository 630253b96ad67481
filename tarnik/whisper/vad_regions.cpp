#include "tarnik/whisper/vad_regions.h"

#include <algorithm>
#include <cmath>

#include "platform/base/text.h"
#include "tarnik/bridge/envelope.h"

namespace tarnik::whisper {

std::vector<WhisperTranscribeRegion> makeRegions(std::vector<WhisperVADSegment> spans, double maxGap,
                                                 double maxRegion) {
    std::erase_if(spans, [](auto const& s) { return !(s.start < s.end); });
    std::stable_sort(spans.begin(), spans.end(), [](auto const& a, auto const& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    std::vector<WhisperTranscribeRegion> regions;
    if (spans.empty()) return regions;
    WhisperTranscribeRegion current{spans[0].start, spans[0].end};
    for (size_t i = 1; i < spans.size(); ++i) {
        auto const& s = spans[i];
        if (s.start - current.end <= maxGap && s.end - current.start <= maxRegion) {
            current.end = std::max(current.end, s.end);
        } else {
            regions.push_back(current);
            current = {s.start, s.end};
        }
    }
    regions.push_back(current);
    return regions;
}

Result<std::vector<WhisperTranscribeRegion>> makeTranscribeRegions(std::filesystem::path const& audio,
                                                                   std::optional<std::string> const& vadModelPath,
                                                                   WhisperSpeechDetector const& detector) {
    std::string_view trimmed = vadModelPath ? platform::trim(*vadModelPath) : std::string_view();
    if (trimmed.empty()) return std::unexpected(std::string(kVadModelPathRequired));
    std::filesystem::path package = tarnik::bridge::expand_path(trimmed);
    auto spans = TRY(detector(audio, package));
    return makeRegions(std::move(spans), 1.0, 30.0);
}

std::pair<size_t, size_t> sliceBounds(size_t count, WhisperTranscribeRegion const& region, double rate) {
    double n = double(count);
    double first = std::clamp(std::floor(region.start * rate), 0.0, n);
    double last = std::clamp(std::ceil(region.end * rate), first, n);
    if (std::isnan(first)) first = 0;
    if (std::isnan(last)) last = first;
    return {size_t(first), size_t(last)};
}

std::vector<float> slice(std::vector<float> const& samples, WhisperTranscribeRegion const& region, double rate) {
    auto [first, last] = sliceBounds(samples.size(), region, rate);
    return {samples.begin() + long(first), samples.begin() + long(last)};
}

std::vector<WhisperSegment> offsetSegments(std::vector<WhisperSegment> segments, double offset) {
    for (auto& s : segments) {
        s.start += offset;
        s.end += offset;
        if (s.words)
            for (auto& w : *s.words) {
                w.start += offset;
                w.end += offset;
            }
    }
    return segments;
}

}  // namespace tarnik::whisper
