#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"

// Waveform peak files: a JSON index `<base>.json` and one binary level file `<base>_L<n>.bin` per
// zoom level. The audio is measured as 16 kHz mono 16-bit samples (the form of the audio
// extracts). Level n holds, for each run of 16 * 4^n samples, the smallest and the largest sample
// as two little-endian int16 values (min first); the last run may be shorter. Levels go up until
// one holds at most 2048 peaks, so a view showing a whole hour reads about a thousand peaks and one
// showing a few milliseconds reads level 0 (1 ms per peak); below that the view reads the samples
// themselves from `samplesFile` when the index names one.
//
// Thread: functions block their thread while ffmpeg decodes; no shared state.
namespace fendra::waveform {

inline constexpr uint32_t kPeakSampleRate = 16000;
inline constexpr uint64_t kLevel0SamplesPerPeak = 16;
inline constexpr uint64_t kLevelFactor = 4;
inline constexpr uint64_t kTopLevelMaxPeaks = 2048;

struct MinMax {
    int16_t min = 0;
    int16_t max = 0;
    bool operator==(MinMax const&) const = default;
};

struct PeakLevel {
    uint32_t level = 0;
    uint64_t samples_per_peak = 0;
    uint64_t peak_count = 0;
    std::string file;  // file name of the level, beside the index
};

// The JSON index.
struct PeakIndex {
    uint32_t version = 1;
    std::string format;  // "minmax-s16le"
    uint32_t sample_rate = kPeakSampleRate;
    uint64_t sample_count = 0;
    uint64_t duration_ms = 0;
    std::string source;  // the measured file
    std::optional<int32_t> stream_index;
    uint64_t source_size = 0;
    int64_t source_modified_ns = 0;
    std::optional<std::string> samples_file;  // 16 kHz mono 16-bit WAV of the same samples
    std::vector<PeakLevel> levels;
};

inline auto const& json_schema(PeakLevel const*) {
    using platform::json::field;
    static auto const s = platform::json::record<PeakLevel>(
        "PeakLevel", field("level", &PeakLevel::level), field("samplesPerPeak", &PeakLevel::samples_per_peak),
        field("peakCount", &PeakLevel::peak_count), field("file", &PeakLevel::file));
    return s;
}

inline auto const& json_schema(PeakIndex const*) {
    using platform::json::field;
    static auto const s = platform::json::record<PeakIndex>(
        "PeakIndex", field("version", &PeakIndex::version), field("format", &PeakIndex::format),
        field("sampleRate", &PeakIndex::sample_rate), field("sampleCount", &PeakIndex::sample_count),
        field("durationMs", &PeakIndex::duration_ms), field("source", &PeakIndex::source),
        field("streamIndex", &PeakIndex::stream_index), field("sourceSize", &PeakIndex::source_size),
        field("sourceModifiedNs", &PeakIndex::source_modified_ns), field("samplesFile", &PeakIndex::samples_file),
        field("levels", &PeakIndex::levels));
    return s;
}

// Every level of `samples`: level 0 from the samples, each further level from the one below.
std::vector<std::vector<MinMax>> compute_peak_levels(std::span<int16_t const> samples);

// What to measure: a media file, optionally one stream of it (its index in the file).
struct PeakSource {
    std::filesystem::path path;
    std::optional<int32_t> stream_index;
    std::optional<std::filesystem::path> samples_file;
};

// Makes `<dir>/<base>.json` and its level files for `source`, unless an index for the same source
// file (same path, size and modification time) is already there. Level files are written first
// and the index last, each through a temporary, so an index on disk always has its levels.
// Returns the index path.
platform::Result<std::filesystem::path> ensure_peaks(PeakSource const& source, std::filesystem::path const& dir,
                                                     std::string const& base);

// "peaks_<fileId>_<streamId>" for a stream; "peaks_path_<16 hex digits>" for a loose audio file
// (a hash of its resolved path, so equal names in different folders do not collide).
std::string stream_peaks_base(int32_t file_id, int32_t stream_id);
std::string path_peaks_base(std::filesystem::path const& resolved_path);

}  // namespace fendra::waveform
