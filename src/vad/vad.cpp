#include "src/vad/vad.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/runtime/runtime.h"
#include "platform/tokenizers/unicode.h"
#include "src/media_tools/composition_audio.h"

namespace fendra::vad {

namespace fs = std::filesystem;

namespace {

std::string trim_blank(std::string const& text) {
    size_t begin = text.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(begin, end - begin + 1);
}

int64_t round_saturating(float value) {
    float r = std::round(value);
    if (std::isnan(r)) return 0;
    if (r >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
    if (r <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

}  // namespace

platform::Result<tarnik_bridge::SileroVadRequest> build_detect_request(SilenceDetectionOptions const& options,
                                                                       std::string wav, std::string model_path,
                                                                       bool return_seconds) {
    auto narrow = [](char const* key, std::optional<uint32_t> value) -> platform::Result<std::optional<int32_t>> {
        if (!value) return std::optional<int32_t>();
        if (*value > 2147483647u) return platform::fail("{} exceeds i32 range: {}", key, *value);
        return std::optional<int32_t>(static_cast<int32_t>(*value));
    };
    tarnik_bridge::SileroVadRequest request;
    request.input = std::move(wav);
    request.modelPath = std::move(model_path);
    request.threshold = options.threshold;
    request.minSpeechDurationMs = TRY(narrow("min_speech_duration_ms", options.min_speech_duration_ms));
    request.maxSpeechDurationS = options.max_speech_duration_s;
    request.minSilenceDurationMs = TRY(narrow("min_silence_duration_ms", options.min_silence_duration_ms));
    request.speechPadMs = TRY(narrow("speech_pad_ms", options.speech_pad_ms));
    request.returnSeconds = return_seconds;
    return request;
}

platform::Result<VadRun> run_vad_on_composition_audio(fs::path const& project_dir, std::string const& track_key,
                                                      std::optional<std::string> const& timeline_json,
                                                      fs::path const& wav,
                                                      tarnik_bridge::SileroVadRequest const& request) {
    DetectionFiles cleanup(wav);
    std::optional<std::string_view> timeline;
    if (timeline_json) timeline = *timeline_json;
    uint64_t total = TRY(
        composition_audio::build_composition_audio_full_wav_with_timeline_json(project_dir, track_key, wav, 16000, timeline));
    auto speech = tarnik_bridge::run_silero_vad(request);
    if (!speech) return platform::fail("Silence detection failed: {}", speech.error());
    return VadRun{std::move(*speech), total};
}

std::vector<SilenceRegion> speech_to_silence(std::vector<tarnik_bridge::SpeechTimestamp> const& speech,
                                             uint64_t total_ms, bool return_seconds, uint32_t sample_rate) {
    std::vector<SilenceRegion> out;
    if (total_ms == 0) return out;
    float rate = sample_rate == 0 ? 16000.0f : float(sample_rate);
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (auto const& span : speech) {
        float s = std::isnan(span.start) ? 0.0f : std::max(span.start, 0.0f);
        float e = std::max(span.end, span.start);
        float start = return_seconds ? s * 1000.0f : s * 1000.0f / rate;
        float end = return_seconds ? e * 1000.0f : e * 1000.0f / rate;
        int64_t start_ms = round_saturating(start);
        spans.push_back({start_ms, std::max(start_ms, round_saturating(end))});
    }
    if (spans.empty()) return {{0, total_ms}};
    std::stable_sort(spans.begin(), spans.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (auto const& span : spans) {
        if (!merged.empty() && span.first <= merged.back().second) merged.back().second = std::max(merged.back().second, span.second);
        else merged.push_back(span);
    }
    auto clamp = [total_ms](int64_t v) { return v < 0 ? uint64_t{0} : std::min(uint64_t(v), total_ms); };
    uint64_t cursor = 0;
    for (auto const& [start, end] : merged) {
        uint64_t a = clamp(start), b = clamp(end);
        if (a > cursor) out.push_back({cursor, a});
        cursor = std::max(cursor, b);
    }
    if (cursor < total_ms) out.push_back({cursor, total_ms});
    std::erase_if(out, [](SilenceRegion const& r) { return r.end_ms <= r.start_ms; });
    return out;
}

platform::Result<std::vector<SilenceTrackResponse>> detect_silence_segments(
    platform::shell::App& app, std::string const& project_path, SilenceDetectionOptions const& options,
    std::vector<SilenceDetectionTrack> const& tracks) {
    std::vector<SilenceTrackResponse> answer;
    if (tracks.empty()) return answer;
    std::string project = trim_blank(project_path);
    if (project.empty()) return platform::fail("project_path is required for silence detection");
    bool return_seconds = options.return_seconds.value_or(true);
    std::string model = TRY(resolve_silero_vad_model_path(app));
    for (auto const& track : tracks) {
        fs::path wav = build_composition_detect_wav_path(track.track_key, "vad");
        auto request = TRY(build_detect_request(options, platform::tokenizers::unicode::decode_lossy(wav.string()), model,
                                                return_seconds));
        platform::Result<VadRun> run;
        try {
            run = run_vad_on_composition_audio(project, track.track_key, track.timeline_json, wav, request);
        } catch (...) {
            return platform::fail("Silence detection task panicked: {}",
                                  platform::runtime::describe_abnormal_end(std::current_exception()));
        }
        if (!run) return std::unexpected(run.error());
        answer.push_back({track.track_key, speech_to_silence(run->speech, run->total_ms, return_seconds, 16000)});
    }
    return answer;
}

}  // namespace fendra::vad
