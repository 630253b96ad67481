#include "tarnik/jobs/w2v2_align.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "platform/base/text.h"
#include "platform/tokenizers/unicode.h"
#include "tarnik/alignment/wav2vec2_alignment.h"
#include "tarnik/audio/wav_mono_16k.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/wav2vec2/ctc_tokenizer.h"
#include "tarnik/wav2vec2/loader.h"

namespace tarnik::jobs {

namespace fs = std::filesystem;
using bridge::make_error;
using bridge::TarnikW2V2AlignRequest;
using bridge::TarnikW2V2AlignResponse;
using platform::Result;

namespace {

constexpr double kSampleRate = 16000.0;
// Times whose sample index would not fit a signed 64-bit integer.
constexpr double kLargestTime = 9223372036854775807.0 / kSampleRate;

Result<void> check_time(char const* name, std::optional<double> value) {
    if (value && !(std::isfinite(*value) && std::abs(*value) < kLargestTime))
        return make_error(fmt::format("{} must be a finite time in seconds whose sample index fits 64 bits, not {}",
                                      name, *value));
    return {};
}

// Every id the aligner will look up must name one of the network's output classes; otherwise
// every segment would silently keep its fallback.
Result<void> check_tokenizer_fits(wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer, int64_t vocab_size) {
    if (tokenizer.pad_token_id() >= vocab_size)
        return make_error(fmt::format("The tokenizer's pad token '{}' has id {}, outside the model's {} output classes",
                                      tokenizer.pad_token(), tokenizer.pad_token_id(), vocab_size));
    for (auto const& [token, id] : tokenizer.encoder())
        if (id >= vocab_size)
            return make_error(fmt::format("Token '{}' of vocab.json has id {}, outside the model's {} output classes",
                                          token, id, vocab_size));
    return {};
}

void shift_times(alignment::Wav2Vec2AlignedSegment& s, double by) {
    s.start += by;
    s.end += by;
    for (auto& w : s.words) {
        if (w.start) *w.start += by;
        if (w.end) *w.end += by;
    }
    if (s.chars)
        for (auto& c : *s.chars) {
            if (c.start) *c.start += by;
            if (c.end) *c.end += by;
        }
}

class W2V2AlignRunner final : public bridge::W2V2AlignRunner {
public:
    explicit W2V2AlignRunner(W2V2ModelLoader load) : m_load(std::move(load)) {}
    Result<TarnikW2V2AlignResponse> run(TarnikW2V2AlignRequest const& request) override {
        return run_w2v2_align(request, m_load);
    }

private:
    W2V2ModelLoader m_load;
};

}  // namespace

Result<std::unique_ptr<wav2vec2::CtcNetwork>> load_wav2vec2_ctc_network(fs::path const& dir) {
    auto model = TRY(wav2vec2::Wav2Vec2Loader::load_ctc_model(dir, wav2vec2::Dtype::f32));
    return std::unique_ptr<wav2vec2::CtcNetwork>(std::move(model));
}

Result<W2V2AlignerModel> load_w2v2_aligner_model(fs::path const& model_dir, W2V2ModelLoader const& load_model) {
    std::unique_ptr<wav2vec2::CtcNetwork> network = TRY(load_model(model_dir));
    auto tokenizer = TRY(wav2vec2::Wav2Vec2CTCTokenizer::load_from_directory(model_dir, std::nullopt));
    TRY_VOID(check_tokenizer_fits(tokenizer, network->config().vocab_size));
    return W2V2AlignerModel{std::move(network), std::move(tokenizer)};
}

Result<TarnikW2V2AlignResponse> run_w2v2_align(TarnikW2V2AlignRequest const& request,
                                               W2V2ModelLoader const& load_model) {
    // 1-4: everything that needs no file is checked before the audio and the model load.
    std::string const model_dir = bridge::absolute_request_path(request.modelDir);
    std::error_code ec;
    if (!fs::is_directory(model_dir, ec)) return make_error("Model directory does not exist: " + model_dir);
    std::string const audio_path = bridge::absolute_request_path(request.audio);
    if (!fs::exists(audio_path, ec) || fs::is_directory(audio_path, ec))
        return make_error("Audio file does not exist or is not a file: " + audio_path);
    std::string const text(platform::tokenizers::unicode::trim_whitespaces_and_newlines(request.text.value_or("")));
    std::vector<alignment::Wav2Vec2AlignmentInputSegment> const segments = request.segments.value_or(
        std::vector<alignment::Wav2Vec2AlignmentInputSegment>{});
    if (text.empty() == segments.empty()) return make_error("Provide exactly one transcript source: text or segments.");
    if (request.batchSize && *request.batchSize < 1) return make_error("batchSize must be >= 1");
    if (request.beamWidth && *request.beamWidth < 1) return make_error("beamWidth must be >= 1");
    if (request.minSamples && *request.minSamples < 1) return make_error("minSamples must be >= 1");
    bool const segment_mode = !segments.empty();
    if (segment_mode && (request.start || request.end))
        return make_error("start/end cannot be used when aligning explicit segments.");
    TRY_VOID(check_time("start", request.start));
    TRY_VOID(check_time("end", request.end));
    for (size_t i = 0; i < segments.size(); ++i) {
        TRY_VOID(check_time(fmt::format("segments[{}].start", i).c_str(), segments[i].start));
        TRY_VOID(check_time(fmt::format("segments[{}].end", i).c_str(), segments[i].end));
    }

    // 5-6: the audio and the text window.
    std::vector<float> audio = TRY(audio::load_wav_mono_16k(audio_path));
    int64_t const N = static_cast<int64_t>(audio.size());
    double const duration = static_cast<double>(N) / kSampleRate;
    double const s = std::max(request.start.value_or(0.0), 0.0);
    double const e = std::max(std::min(duration, request.end.value_or(duration)), s);
    if (!segment_mode && s >= duration)
        return make_error(fmt::format("start {} is at or past the end of the audio ({} s)",
                                      platform::format_double_with_point(s),
                                      platform::format_double_with_point(duration)));
    // A start just below the end can round to sample N; the window keeps at least its last sample.
    int64_t const first = std::clamp<int64_t>(static_cast<int64_t>(std::floor(s * kSampleRate)), 0, N - 1);
    int64_t const end_sample =
        std::max(first + 1, std::min<int64_t>(N, static_cast<int64_t>(std::ceil(e * kSampleRate))));

    // 7-9: model, tokenizer, settings.
    auto [model, tokenizer] = TRY(load_w2v2_aligner_model(model_dir, load_model));
    char const* env_debug = std::getenv("TARNIK_W2V2_ALIGN_DEBUG");
    bool const debug = request.debug.value_or(false) || (env_debug && std::string_view(env_debug) == "1");
    auto config = TRY(alignment::Wav2Vec2AlignmentConfig::create(
        request.beamWidth.value_or(2), request.minSamples.value_or(400), {"ja", "zh"},
        !request.noCharAlignments.value_or(false), request.batchSize.value_or(4), debug));
    std::optional<std::string> language;
    if (request.language && !request.language->empty()) language = request.language;

    TarnikW2V2AlignResponse response{.audioPath = audio_path,
                                     .modelDir = model_dir,
                                     .language = language,
                                     .beamWidth = config.beam_width(),
                                     .minSamples = config.min_samples(),
                                     .batchSize = config.batch_size(),
                                     .returnCharAlignments = config.return_char_alignments()};
    if (segment_mode) {
        response.segments =
            alignment::align_segments(segments, audio, *model, tokenizer, kSampleRate, language, config).segments;
        return response;
    }
    std::span<float const> window(audio.data() + first, static_cast<size_t>(end_sample - first));
    auto aligned = TRY(alignment::align_text(text, window, *model, tokenizer, kSampleRate, language, config));
    for (auto& segment : aligned.segments) shift_times(segment, s);
    response.segments = std::move(aligned.segments);
    return response;
}

Result<TarnikW2V2AlignResponse> run_w2v2_align(TarnikW2V2AlignRequest const& request) {
    return run_w2v2_align(request, load_wav2vec2_ctc_network);
}

std::shared_ptr<bridge::W2V2AlignRunner> make_w2v2_align_runner(W2V2ModelLoader load_model) {
    return std::make_shared<W2V2AlignRunner>(std::move(load_model));
}

}  // namespace tarnik::jobs
