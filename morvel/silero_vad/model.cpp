#include "morvel/silero_vad/model.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "morvel/audio/log.h"
#include "platform/onnx/onnx.h"

namespace morvel::silero_vad {

namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "morvel::silero_vad";
constexpr int64_t kWindow = 512;
constexpr float kSampleRate = 16000.0f;

void info(std::string_view m) { log_record(platform::shell::LogLevel::Info, kTarget, m); }
void debug(std::string_view m) { log_record(platform::shell::LogLevel::Debug, kTarget, m); }

}  // namespace

platform::Result<std::string> resolve_vad_model_path(std::string const& model_dir) {
    std::error_code ec;
    auto const status = fs::status(model_dir, ec);
    if (ec || !fs::exists(status)) return platform::fail("Silero VAD model dir does not exist: {}", model_dir);
    if (!fs::is_directory(status)) return platform::fail("Silero VAD model dir is not a directory: {}", model_dir);
    fs::path const file = fs::path(model_dir) / "onnx" / "model.onnx";
    auto const file_status = fs::status(file, ec);
    if (ec || !fs::exists(file_status))
        return platform::fail("Silero VAD ONNX file not found in '{}'. Expected '{}'.", model_dir, file.string());
    return file.string();
}

platform::Result<std::vector<SpeechSpan>> detect(std::span<float const> samples, DetectConfig const& config) {
    std::string const path = TRY(resolve_vad_model_path(config.model_dir));
    auto model = TRY(platform::onnx::Model::load(path));
    platform::onnx::Session session(model);
    info("Model loaded successfully");
    debug(fmt::format("Processing {} audio samples at {} Hz", samples.size(), 16000));
    std::vector<float> const probs = TRY(platform::onnx::silero_window_probabilities(session, samples));
    DetectConfig at_16k = config;
    at_16k.sampling_rate = 16000;
    return probs_to_timestamps(probs, at_16k, float(samples.size()));
}

std::vector<SpeechSpan> probs_to_timestamps(std::vector<float> const& probs, DetectConfig const& c,
                                            float audio_length_samples) {
    float const sr = kSampleRate;
    debug(fmt::format("Converting {} probabilities to timestamps with threshold {}", probs.size(), c.threshold));
    if (!probs.empty()) {
        debug(fmt::format("Max probability: {}", *std::max_element(probs.begin(), probs.end())));
        debug(fmt::format("Min probability: {}", *std::min_element(probs.begin(), probs.end())));
    }
    float const neg_threshold = std::max(c.threshold - 0.15f, 0.01f);
    float const min_speech_samples = sr * float(c.min_speech_duration_ms) / 1000.0f;
    float const speech_pad_samples = sr * float(c.speech_pad_ms) / 1000.0f;
    float const max_speech_samples =
        c.max_speech_duration_s * sr - float(kWindow) - 2.0f * std::floor(sr * float(c.speech_pad_ms) / 1000.0f);
    int64_t const min_silence_samples = int64_t(std::floor(sr * float(c.min_silence_duration_ms) / 1000.0f));
    int64_t const min_silence_samples_at_max_speech = int64_t(std::floor(sr * 98.0f / 1000.0f));
    debug(fmt::format("return_seconds: {}", c.return_seconds));
    debug(fmt::format("max_speech_duration_s: {}", c.max_speech_duration_s));
    debug(fmt::format("max_speech_samples: {}", max_speech_samples));
    debug(fmt::format("sampling_rate: {}", c.sampling_rate));

    bool triggered = false, open = false;
    float start = 0.0f;
    int64_t temp_end = 0;
    std::vector<std::pair<int64_t, int64_t>> possible_ends;  // silence start, silence length
    std::vector<SpeechSpan> spans;
    auto close = [&] {
        open = false;
        triggered = false;
        temp_end = 0;
        possible_ends.clear();
    };

    for (size_t i = 0; i < probs.size(); ++i) {
        float const p = probs[i];
        int64_t const cur = int64_t(i) * kWindow;
        if (p >= c.threshold && temp_end != 0) {
            int64_t const silence = cur - temp_end;
            if (silence > min_silence_samples_at_max_speech) possible_ends.emplace_back(temp_end, silence);
            temp_end = 0;
        }
        if (p >= c.threshold && !triggered) {
            triggered = open = true;
            start = float(cur);
            debug(fmt::format("Triggered speech at chunk {} with prob {}", i, p));
            continue;
        }
        if (!triggered) continue;
        if (std::isfinite(c.max_speech_duration_s) && open && float(cur) - start > max_speech_samples) {
            if (!possible_ends.empty()) {
                auto best = possible_ends.front();
                for (auto const& e : possible_ends)
                    if (e.second >= best.second) best = e;
                float const split = float(best.first);
                if (split - start > min_speech_samples) spans.push_back({start, split});
                float const next_start = split + float(best.second);
                temp_end = 0;
                possible_ends.clear();
                if (next_start < float(cur)) {
                    start = next_start;
                } else {
                    open = triggered = false;
                    continue;
                }
            } else {
                if (float(cur) - start > min_speech_samples) spans.push_back({start, float(cur)});
                close();
                continue;
            }
        }
        if (p < neg_threshold) {
            if (temp_end == 0) {
                temp_end = cur;
                debug(fmt::format("Started tracking potential silence at sample {}", cur));
            }
            if (cur - temp_end < min_silence_samples) continue;
            debug(fmt::format("Ending speech segment at temp_end {} due to {} samples of silence", temp_end,
                              cur - temp_end));
            if (open && float(temp_end) - start > min_speech_samples) spans.push_back({start, float(temp_end)});
            close();
        }
    }
    if (open && audio_length_samples - start > min_speech_samples) spans.push_back({start, audio_length_samples});

    if (!spans.empty()) {
        float const pad = speech_pad_samples;
        spans.front().start = std::max(spans.front().start - pad, 0.0f);
        for (size_t i = 0; i + 1 < spans.size(); ++i) {
            float const gap = spans[i + 1].start - spans[i].end;
            if (gap < 2.0f * pad) {
                spans[i].end += gap / 2.0f;
                spans[i + 1].start = std::max(spans[i + 1].start - gap / 2.0f, 0.0f);
            } else {
                spans[i].end = std::min(spans[i].end + pad, audio_length_samples);
                spans[i + 1].start = std::max(spans[i + 1].start - pad, 0.0f);
            }
        }
        spans.back().end = std::min(spans.back().end + pad, audio_length_samples);
    }
    if (!c.return_seconds) {
        debug("Returning timestamps in samples");
        return spans;
    }
    float const length_s = audio_length_samples / sr;
    auto convert = [&](float x) {
        float const s = std::clamp(x / sr, 0.0f, length_s);
        return std::round(s * 10.0f) / 10.0f;
    };
    for (auto& s : spans) {
        s.start = convert(s.start);
        s.end = convert(s.end);
    }
    debug("Converted timestamps to seconds");
    return spans;
}

}  // namespace morvel::silero_vad
