#include "tarnik/jobs/parakeet_job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/tensor/ops.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/jobs/whisper.h"

namespace tarnik::jobs {

namespace stdfs = std::filesystem;
namespace tw = tarnik::whisper;
namespace tp = tarnik::parakeet;
namespace pt = platform::tensor;
using bridge::make_error;

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool is_folder(stdfs::path const& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

bool starts_with_white_space(std::string_view text) {
    return !text.empty() && platform::trim(text).data() != text.data();
}

class ParakeetEngine : public bridge::ParakeetRunner {
public:
    Result<bridge::TarnikParakeetResponse> run(bridge::TarnikParakeetRequest const& request) override {
        return run_parakeet(request);
    }
};

}  // namespace

std::string parakeetProgressLine(std::string const& stage, double processed, double total, double percent) {
    return fmt::format("[parakeet-progress] stage={} percent={:.0f} processed={:.2f}s total={:.2f}s", stage, percent,
                       processed, total);
}

std::vector<tw::WhisperWord> parakeetWords(std::span<tp::AlignedToken const> tokens) {
    std::vector<tw::WhisperWord> words;
    std::optional<tw::WhisperWord> open;
    for (auto const& token : tokens) {
        std::string_view trimmed = platform::trim(token.text);
        if (trimmed.empty()) continue;
        double const end = token.start + token.duration;
        if (open && !starts_with_white_space(token.text)) {
            open->word += trimmed;
            open->end = end;
            continue;
        }
        if (open) words.push_back(std::move(*open));
        open = tw::WhisperWord{std::string(trimmed), token.start, end, std::nullopt};
    }
    if (open) words.push_back(std::move(*open));
    return words;
}

tw::WhisperTranscription parakeetTranscription(tp::AlignedResult const& result, bool includeTokens,
                                               bool includeWordTimestamps) {
    tw::WhisperTranscription out{result.text, {}};
    for (auto const& sentence : result.sentences) {
        tw::WhisperSegment segment{sentence.start, sentence.end, sentence.text, {}, std::nullopt};
        if (includeTokens)
            for (auto const& t : sentence.tokens) segment.tokens.push_back(t.id);
        if (includeWordTimestamps) {
            auto words = parakeetWords(sentence.tokens);
            if (!words.empty()) segment.words = std::move(words);
        }
        out.segments.push_back(std::move(segment));
    }
    return out;
}

Result<std::vector<float>> prepareParakeetAudio(tp::ParakeetPackage const& package, stdfs::path const& input,
                                                uint32_t targetSampleRate) {
    auto audio = TRY(package.loadAudio(input));
    pt::Tensor samples = audio.samples;
    if (samples.ndim() >= 2) samples = pt::mean(samples, -1);
    std::vector<float> mono = pt::astype(pt::flatten(samples), pt::Dtype::f32).to_vector<float>();
    if (audio.sampleRateHz == targetSampleRate) return mono;
    return package.resample(mono, audio.sampleRateHz, targetSampleRate);
}

std::shared_ptr<bridge::ParakeetRunner> make_parakeet_runner() { return std::make_shared<ParakeetEngine>(); }

ParakeetJobPeers defaultParakeetPeers() { return {tp::defaultParakeetPackage(), tw::sileroSpeechDetector()}; }

Result<bridge::TarnikParakeetResponse> run_parakeet(bridge::TarnikParakeetRequest const& request) {
    return run_parakeet(request, defaultParakeetPeers());
}

Result<bridge::TarnikParakeetResponse> run_parakeet(bridge::TarnikParakeetRequest const& r,
                                                    ParakeetJobPeers const& peers) {
    stdfs::path const input = bridge::absolute_request_path(r.input);
    stdfs::path const model = bridge::absolute_request_path(r.model);
    std::error_code ec;
    if (!stdfs::exists(input, ec)) return make_error("Input audio file not found at path: " + input.string());
    if (!is_folder(model)) return make_error("Model path must be an existing directory: " + model.string());
    std::optional<stdfs::path> output;
    if (r.output) {
        output = bridge::absolute_request_path(*r.output);
        stdfs::path parent = stdfs::path(bridge::expand_path(*r.output)).parent_path();
        if (!parent.empty() && !is_folder(parent))
            return make_error("Output directory does not exist: " + parent.string());
    }
    if (r.task) {
        std::string trimmed(platform::trim(*r.task));
        if (!trimmed.empty() && ascii_lower(trimmed) != "transcribe")
            return make_error(fmt::format("Unsupported task for Parakeet: {}. Expected transcribe.", trimmed));
    }
    bool useRegions = false;
    if (r.vadModel) {
        std::string trimmed(platform::trim(*r.vadModel));
        if (!trimmed.empty()) {
            if (ascii_lower(trimmed) != "silero") return make_error("Unsupported VAD model: " + trimmed);
            useRegions = true;
        }
    }

    auto loaded = peers.package.loadModel(model);
    if (!loaded) return make_error(loaded.error());
    std::unique_ptr<tp::ParakeetModel> engine = std::move(*loaded);
    uint32_t const rate = engine->sampleRateHz();
    auto prepared = prepareParakeetAudio(peers.package, input, rate);
    if (!prepared) return make_error(prepared.error());
    std::vector<float> const samples = std::move(*prepared);
    double const duration = samples.empty() || rate == 0 ? 0.0 : double(samples.size()) / double(rate);

    bool const log = r.logProgressToStdout.value_or(false);
    auto report = [&](std::string const& stage, double processed, double total, double percent) {
        if (log) {
            std::string line = parakeetProgressLine(stage, processed, total, percent) + "\n";
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
        emitWhisperProgress(r.jobId, stage, processed, total, percent);
    };
    report("transcribing", 0, duration, 0);

    std::string language = r.language ? std::string(platform::trim(*r.language)) : std::string();
    if (language.empty()) language = "en";
    tp::DecodingParameters params;
    params.language = language;
    bool const words = r.wordTimestamps.value_or(true);
    bool const tokens = r.debugInfo.value_or(false);

    tw::WhisperTranscription transcription;
    if (!useRegions) {
        auto result = engine->generate(samples, params);
        if (!result) return make_error(result.error());
        transcription = parakeetTranscription(*result, tokens, words);
    } else {
        auto regions = tw::makeTranscribeRegions(input, r.vadModelPath, peers.detector);
        if (!regions) return make_error(regions.error());
        std::vector<std::string> texts;
        for (size_t i = 0; i < regions->size(); ++i) {
            if (r.chunks && int64_t(i) >= *r.chunks) break;
            auto const& region = (*regions)[i];
            auto [first, last] = tw::sliceBounds(samples.size(), region, double(rate));
            if (first == last) continue;
            auto result = engine->generate(std::span(samples).subspan(first, last - first), params);
            if (!result) return make_error(result.error());
            auto part = parakeetTranscription(*result, tokens, words);
            if (!part.text.empty()) texts.push_back(part.text);
            for (auto& s : tw::offsetSegments(std::move(part.segments), region.start))
                transcription.segments.push_back(std::move(s));
            double processed = std::min(std::max(region.end, 0.0), duration);
            double percent = duration > 0 ? std::min(95.0, 95.0 * processed / duration) : 95.0;
            report("transcribing", processed, duration, percent);
        }
        for (size_t i = 0; i < texts.size(); ++i) transcription.text += (i ? " " : "") + texts[i];
    }
    report("transcribing", duration, duration, 95);
    std::string const label = words ? "parakeet-native" : "none";

    bridge::TarnikParakeetResponse reply;
    if (output) {
        report("writing_output", duration, duration, 99);
        auto record = tw::makeTranscription(transcription, input, model, language, tokens, label, "mlx");
        if (auto written = tw::writeTranscriptFile(*output, record); !written) return make_error(written.error());
        reply.outputPath = output->string();
    }
    report("completed", duration, duration, 100);
    reply.text = transcription.text;
    reply.segmentCount = int64_t(transcription.segments.size());
    for (auto const& s : transcription.segments) reply.segments.push_back(segment_reply(s));
    return reply;
}

}  // namespace tarnik::jobs
