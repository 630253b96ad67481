#include "tarnik/silero/silero_vad.h"

#include <cmath>

#include "platform/media/audio_decode.h"
#include "platform/onnx/onnx.h"
#include "tarnik/coreml_cache/coreml_cache.h"
#include "tarnik/silero/speech_segments.h"

namespace tarnik::silero {

namespace stdfs = std::filesystem;
using platform::fail;
using platform::Result;

namespace {

Result<void> check_options(SileroVad::DetectOptions const& o) {
    if (o.threshold && !(std::isfinite(*o.threshold) && *o.threshold >= 0 && *o.threshold <= 1))
        return fail("Threshold must be a finite value between 0 and 1.");
    if (o.minSpeechDurationMs && *o.minSpeechDurationMs < 0)
        return fail("minSpeechDurationMs must be non-negative.");
    if (o.minSilenceDurationMs && *o.minSilenceDurationMs < 0)
        return fail("minSilenceDurationMs must be non-negative.");
    if (o.speechPadMs && *o.speechPadMs < 0) return fail("speechPadMs must be non-negative.");
    if (o.maxSpeechDurationS) {
        float m = *o.maxSpeechDurationS;
        if (std::isnan(m)) return fail("maxSpeechDurationS must be finite or infinity.");
        if (std::isfinite(m) && m <= 0) return fail("maxSpeechDurationS must be greater than zero.");
    }
    return {};
}

}  // namespace

Result<std::vector<SileroVad::SpeechTimestamp>> SileroVad::detectFile(stdfs::path const& audio,
                                                                      stdfs::path const& modelPackage,
                                                                      DetectOptions const& options) {
    std::error_code ec;
    if (!stdfs::exists(audio, ec)) return fail("Input audio file not found: {}", audio.string());
    if (!stdfs::is_directory(modelPackage, ec))
        return fail("Model package path must be an existing .mlpackage directory: {}", modelPackage.string());

    // "dir/pkg.mlpackage/" names the same package as "dir/pkg.mlpackage".
    stdfs::path package = modelPackage.has_filename() ? modelPackage : modelPackage.parent_path();
    auto model = TRY(coreml_cache::CoreMLCompiledModelCache::loadCompiledModel(
        package, package.parent_path(), "SileroVad", platform::coreml::ModelConfiguration{}));
    // Options are checked only once the model is loaded, so a bad option on a new revision still
    // leaves the compiled copy behind; callers see the same order either way.
    TRY_VOID(check_options(options));
    auto onnx_model = model->onnx_model();
    if (!onnx_model) return fail("{} is not an ONNX voice-activity model", modelPackage.string());
    platform::onnx::Session session(onnx_model);

    auto decoded = TRY(platform::media::decode_audio(audio, {}, kSileroSampleRate, 1));
    auto probabilities = TRY(platform::onnx::silero_window_probabilities(session, decoded.samples));

    SegmentationSettings settings;
    settings.threshold = options.threshold.value_or(kDefaultThreshold);
    settings.minSpeechDurationS = double(options.minSpeechDurationMs.value_or(250)) / 1000.0;
    settings.minSilenceDurationS = double(options.minSilenceDurationMs.value_or(100)) / 1000.0;
    settings.maxSpeechDurationS = options.maxSpeechDurationS ? double(*options.maxSpeechDurationS)
                                                             : std::numeric_limits<double>::infinity();
    settings.speechPadS = double(options.speechPadMs.value_or(30)) / 1000.0;
    auto segments = speech_segments(probabilities, int64_t(decoded.samples.size()), settings);

    std::vector<SpeechTimestamp> out;
    out.reserve(segments.size());
    bool seconds = options.returnSeconds.value_or(true);
    for (auto const& seg : segments) out.push_back(timestamp(seg.startS, seg.endS, seconds));
    return out;
}

SileroVad::SpeechTimestamp SileroVad::timestamp(double startS, double endS, bool returnSeconds) {
    if (returnSeconds) return {float(startS), float(endS)};
    // std::round rounds halves away from zero.
    return {float(std::round(startS * 16000.0)), float(std::round(endS * 16000.0))};
}

}  // namespace tarnik::silero
