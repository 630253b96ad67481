#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

// What both silence detectors (voice activity and ffmpeg's silencedetect) take and answer: the
// track record of a request, the silence record of a reply, and the temporary WAV a track is
// rendered into for one detection.
namespace fendra::vad {

// One silent stretch in whole milliseconds of the track's composition, start_ms < end_ms.
struct SilenceRegion {
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    bool operator==(SilenceRegion const&) const = default;
};

struct SilenceDetectionTrack {
    int32_t file_id = 0;
    int32_t stream_id = 0;
    std::string track_key;
    std::optional<std::string> timeline_json;
};

// One track's answer: {"track_key", "silences"}.
struct SilenceTrackResponse {
    std::string track_key;
    std::vector<SilenceRegion> silences;
};

inline auto const& json_schema(SilenceRegion const*) {
    using platform::json::field;
    static auto const s = platform::json::record<SilenceRegion>("SilenceRegion", field("start_ms", &SilenceRegion::start_ms),
                                                                field("end_ms", &SilenceRegion::end_ms));
    return s;
}
inline auto const& json_schema(SilenceDetectionTrack const*) {
    using platform::json::field;
    using T = SilenceDetectionTrack;
    static auto const s = platform::json::record<T>("SilenceDetectionTrack", field("file_id", &T::file_id),
                                                    field("stream_id", &T::stream_id), field("track_key", &T::track_key),
                                                    field("timeline_json", &T::timeline_json))
                              .without_array_form();
    return s;
}
inline auto const& json_schema(SilenceTrackResponse const*) {
    using platform::json::field;
    static auto const s = platform::json::record<SilenceTrackResponse>(
        "SilenceTrackResponse", field("track_key", &SilenceTrackResponse::track_key),
        field("silences", &SilenceTrackResponse::silences));
    return s;
}

// The system temporary directory joined with "fendra-{kind}-{track key, non-alphanumerics as
// _}-{nanoseconds since the epoch}.wav". Creates nothing.
std::filesystem::path build_composition_detect_wav_path(std::string_view track_key, std::string_view kind);

// Removes a detection WAV and its filter script when it goes out of scope, whatever happened.
class DetectionFiles {
public:
    explicit DetectionFiles(std::filesystem::path wav) : m_wav(std::move(wav)) {}
    ~DetectionFiles();
    DetectionFiles(DetectionFiles const&) = delete;
    DetectionFiles& operator=(DetectionFiles const&) = delete;

private:
    std::filesystem::path m_wav;
};

// x × 1000 to the nearest whole number, halves away from zero, saturating; clamped to [0, total].
uint64_t seconds_to_clamped_ms(double seconds, uint64_t total_ms);

}  // namespace fendra::vad
