#include "src/ffmpeg_silence/ffmpeg_silence.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/process/process.h"
#include "platform/runtime/runtime.h"
#include "platform/tokenizers/unicode.h"
#include "src/media_tools/composition_audio.h"
#include "src/media_tools/tool_paths.h"

namespace fendra::ffmpeg_silence {

namespace fs = std::filesystem;
using platform::tokenizers::unicode::decode_lossy;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// ms(x) of a silence time: x × 1000 rounded halves away from zero, saturating, then clamped.
uint64_t clamp_ms(double seconds, uint64_t total_ms) { return vad::seconds_to_clamped_ms(seconds, total_ms); }

}  // namespace

std::string format_decimal(double value) {
    if (std::isfinite(value) && value - std::trunc(value) == 0) return fmt::format("{:.0f}", value);
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

std::string silencedetect_filter(double noise_db, double min_silence_s) {
    return fmt::format("silencedetect=noise={}dB:d={}", format_decimal(noise_db), format_decimal(min_silence_s));
}

std::optional<double> parse_marker_value(std::string_view line, std::string_view marker) {
    size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = trim(line.substr(at + marker.size()));
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    std::string_view token = rest.substr(0, end);
    if (token.empty()) return std::nullopt;
    if (token.size() > 1 && token[0] == '+' && token[1] != '-' && token[1] != '+') token.remove_prefix(1);
    double value = 0;
    auto [last, ec] = std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::general);
    if (ec == std::errc::invalid_argument || last != token.data() + token.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) value = token[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return value;
}

std::vector<SilenceRegion> parse_silence_markers(std::string_view log, uint64_t total_ms) {
    std::vector<SilenceRegion> out;
    bool open = false;
    double start = 0;
    auto add = [&](uint64_t a, uint64_t b) {
        if (b > a) out.push_back({a, b});
    };
    while (!log.empty()) {
        size_t cut = log.find('\n');
        std::string_view line = log.substr(0, cut);
        log.remove_prefix(cut == std::string_view::npos ? log.size() : cut + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto v = parse_marker_value(line, "silence_start:")) {
            start = std::max(*v, 0.0);
            open = true;
            continue;
        }
        if (auto v = parse_marker_value(line, "silence_end:")) {
            double s = open ? start : 0.0;
            add(clamp_ms(std::max(s, 0.0), total_ms), clamp_ms(std::max(*v, s), total_ms));
            open = false;
        }
    }
    if (open) add(clamp_ms(std::max(start, 0.0), total_ms), clamp_ms(std::max(double(total_ms) / 1000.0, start), total_ms));
    return out;
}

platform::Result<std::vector<SilenceRegion>> detect_track_silences_from_composition(
    fs::path const& project_dir, std::string const& track_key, std::optional<std::string> const& timeline_json,
    fs::path const& wav, double min_silence_s, double noise_db, std::string const& ffmpeg) {
    vad::DetectionFiles cleanup(wav);
    std::optional<std::string_view> timeline;
    if (timeline_json) timeline = *timeline_json;
    uint64_t total = TRY(
        composition_audio::build_composition_audio_full_wav_with_timeline_json(project_dir, track_key, wav, 16000, timeline));
    std::string wav_text = decode_lossy(wav.string());
    auto out = platform::process::run({.program = ffmpeg,
                                       .args = {"-hide_banner", "-loglevel", "info", "-nostats", "-i", wav_text, "-af",
                                                silencedetect_filter(noise_db, min_silence_s), "-f", "null", "-"}});
    if (!out) return platform::fail("Failed to run ffmpeg silencedetect: {}", out.error());
    std::string log = decode_lossy(out->stderr_bytes);
    if (!out->success()) return platform::fail("ffmpeg silencedetect failed for '{}': {}", wav_text, trim(log));
    return parse_silence_markers(log, total);
}

platform::Result<std::vector<SilenceTrackResponse>> detect_ffmpeg_silence_segments(
    std::string const& project_path, FfmpegSilenceDetectOptions const& options,
    std::vector<SilenceDetectionTrack> const& tracks) {
    std::vector<SilenceTrackResponse> answer;
    if (tracks.empty()) return answer;
    std::string_view project = trim(project_path);
    if (project.empty()) return platform::fail("project_path is required for ffmpeg silence detection");
    double min_silence = options.min_silence_duration_s ? std::max(*options.min_silence_duration_s, 0.0) : 2.0;
    double noise = options.noise_db.value_or(-20.0);
    fs::path ffmpeg = TRY(utils::ffmpeg_path_prepared());
    std::string program = decode_lossy(ffmpeg.string());
    for (auto const& track : tracks) {
        fs::path wav = vad::build_composition_detect_wav_path(track.track_key, "silencedetect");
        platform::Result<std::vector<SilenceRegion>> regions;
        try {
            regions = detect_track_silences_from_composition(fs::path(std::string(project)), track.track_key,
                                                             track.timeline_json, wav, min_silence, noise, program);
        } catch (...) {
            return platform::fail("ffmpeg silencedetect task panicked: {}",
                                  platform::runtime::describe_abnormal_end(std::current_exception()));
        }
        if (!regions) return std::unexpected(regions.error());
        answer.push_back({track.track_key, std::move(*regions)});
    }
    return answer;
}

}  // namespace fendra::ffmpeg_silence
