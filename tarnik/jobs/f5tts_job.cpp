#include "tarnik/jobs/f5tts_job.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "tarnik/bridge/envelope.h"
#include "tarnik/f5tts/f5_model.h"
#include "tarnik/vocos/vocos.h"

namespace tarnik::jobs {

namespace fs = std::filesystem;
using bridge::make_error;
using platform::Result;

namespace {

constexpr int64_t kMaxSteps = 10000;
constexpr char const* kFilterBankFile = "mel_filters.npy";

bool dir_exists(fs::path const& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool path_exists(fs::path const& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool file_exists(fs::path const& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

Result<f5tts::OdeMethod> parse_method(std::string const& name) {
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "euler") return f5tts::OdeMethod::euler;
    if (lower == "midpoint") return f5tts::OdeMethod::midpoint;
    if (lower == "rk4") return f5tts::OdeMethod::rk4;
    return make_error("Invalid method. Expected euler, midpoint, or rk4.");
}

// The settings the core never sends but the entry point accepts: each one is refused with its own
// sentence before anything is loaded.
Result<void> check_settings(bridge::TarnikF5Request const& r) {
    if (r.steps && *r.steps < 1) return make_error("steps must be at least 1");
    if (r.steps && *r.steps > kMaxSteps) return make_error(fmt::format("steps must be at most {}", kMaxSteps));
    if (r.speed && !(std::isfinite(*r.speed) && *r.speed > 0)) return make_error("speed must be a finite number above 0");
    if (r.cfg && !std::isfinite(*r.cfg)) return make_error("cfg must be a finite number");
    if (r.sway && !std::isfinite(*r.sway)) return make_error("sway must be a finite number");
    if (r.duration && !(std::isfinite(*r.duration) && *r.duration > 0))
        return make_error("duration must be a finite number of seconds above 0");
    if (r.duration && *r.duration > f5tts::kMaxDurationSeconds)
        return make_error(fmt::format("duration must not exceed {:.2f} seconds, the longest output",
                                      f5tts::kMaxDurationSeconds));
    size_t chars = f5tts::utf8_characters(r.inputText).size();
    if (r.refAudio) chars += f5tts::utf8_characters(r.refText.value_or("")).size() + 1;
    if (int64_t(chars) >= f5tts::kMaxFrames)
        return make_error(fmt::format("inputText is too long: with the reference text it may hold at most {} characters",
                                      f5tts::kMaxFrames - 1));
    return {};
}

}  // namespace

std::optional<fs::path> resolve_vocos_filterbank_url(fs::path const& model, fs::path const& vocos,
                                                     std::optional<fs::path> const& assets_directory) {
    if (char const* env = std::getenv("TARNIK_VOCOS_FILTERBANK")) {
        fs::path const p(bridge::expand_path(env));
        if (!p.empty() && file_exists(p)) return p;
    }
    std::vector<fs::path> places;
    if (assets_directory) places.push_back(*assets_directory / kFilterBankFile);
    places.push_back(vocos / kFilterBankFile);
    places.push_back(model / kFilterBankFile);
    for (fs::path const& p : places)
        if (file_exists(p)) return p;
    return std::nullopt;
}

Result<bridge::TarnikF5Response> run_f5tts(bridge::TarnikF5Request const& request) {
    fs::path const model(bridge::absolute_request_path(request.modelDir));
    if (!dir_exists(model)) return make_error("Model directory does not exist: " + model.string());
    fs::path const vocos(bridge::absolute_request_path(request.vocosDir));
    if (!dir_exists(vocos)) return make_error("Vocos directory does not exist: " + vocos.string());
    std::optional<fs::path> assets;
    if (request.f5AssetsDir) {
        assets = fs::path(bridge::absolute_request_path(*request.f5AssetsDir));
        if (!dir_exists(*assets)) return make_error("F5 assets directory does not exist: " + assets->string());
    }
    std::optional<fs::path> ref_audio;
    if (request.refAudio) {
        ref_audio = fs::path(bridge::absolute_request_path(*request.refAudio));
        if (!path_exists(*ref_audio)) return make_error("Reference audio not found: " + ref_audio->string());
        if (!request.refText) return make_error("refText is required when refAudio is set");
    }
    fs::path const output(bridge::absolute_request_path(request.outputPath));
    if (!output.parent_path().empty() && !dir_exists(output.parent_path()))
        return make_error("Output directory does not exist: " + output.parent_path().string());
    f5tts::OdeMethod const method = TRY(parse_method(request.method.value_or("rk4")));
    TRY_VOID(check_settings(request));

    // The package is synchronous here, so the job runs on the calling thread instead of a task
    // awaited behind a semaphore.
    f5tts::F5Model const f5 = TRY(f5tts::F5Model::load(model, assets));
    vocos::Vocoder const vocoder = TRY(vocos::Vocoder::load(vocos, resolve_vocos_filterbank_url(model, vocos, assets)));
    platform::tensor::Tensor samples = TRY(f5.generate(
        request.inputText, ref_audio, ref_audio ? request.refText : std::nullopt, request.duration,
        int(request.steps.value_or(8)), method, request.cfg.value_or(2.0), request.sway.value_or(-1.0),
        request.speed.value_or(1.0),
        request.seed ? std::optional<uint64_t>(uint64_t(*request.seed)) : std::nullopt, vocoder));
    TRY_VOID(vocos::write_audio(samples, output));
    return bridge::TarnikF5Response{.outputPath = output.string(), .numSamples = samples.shape(0)};
}

}  // namespace tarnik::jobs
