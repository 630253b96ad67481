#include "morvel/whisper/variant.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "morvel/audio/log.h"
#include "morvel/audio/mel_stuff.h"
#include "morvel/dtw/dtw.h"
#include "morvel/normalizer/punctuation.h"
#include "morvel/whisper/transcribe_utils.h"
#include "platform/base/text.h"
#include "platform/tensor/ops.h"

namespace morvel::whisper::variant {

namespace pt = platform::tensor;
using result::TranscriptionResult;
using result::TranscriptionSegment;

namespace {

constexpr char kTarget[] = "morvel::whisper::variant";

void variant_info(std::string_view message) { log_record(platform::shell::LogLevel::Info, kTarget, message); }
void debug(std::string_view message) { log_record(platform::shell::LogLevel::Debug, kTarget, message); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

WhisperError mel_error(std::string const& message) {
    return WhisperError::audio_processing(fmt::format("Failed to get mel filters: {}", message));
}

}  // namespace

std::expected<std::vector<float>, WhisperError> mel_filter_array(model_data::ModelData const& data) {
    auto const& filters = data.preprocessor_config.mel_filters;
    if (filters.empty()) return std::unexpected(mel_error("mel_filters is empty"));
    size_t const columns = filters.front().size();
    for (auto const& row : filters)
        if (row.size() != columns) return std::unexpected(mel_error("inconsistent row lengths in mel_filters"));
    // The table comes from the model folder: a size the transform does not expect would make it
    // read past the table, so it is refused before any device work.
    uint32_t const n_fft = data.preprocessor_config.n_fft, hop = data.preprocessor_config.hop_length;
    if (n_fft < 2 || hop < 1)
        return std::unexpected(mel_error(
            fmt::format("n_fft {} and hop_length {} cannot frame audio (n_fft >= 2, hop_length >= 1)", n_fft, hop)));
    uint64_t const bins = data.model_config.num_mel_bins, expected_columns = n_fft / 2 + 1;
    if (filters.size() != bins || columns != expected_columns)
        return std::unexpected(mel_error(fmt::format("mel_filters is {} x {}, expected {} x {}", filters.size(),
                                                     columns, bins, expected_columns)));
    std::vector<float> array;
    array.reserve(filters.size() * columns);
    for (auto const& row : filters) array.insert(array.end(), row.begin(), row.end());
    return array;
}

std::vector<uint32_t> window_prompt(commands::TranscribeOptions const& options, tokenizer::Tokenizer const& tokenizer,
                                    uint64_t max_length) {
    std::vector<uint32_t> prompt;
    if (options.prompt_tokens) {
        // Ids are checked against the vocabulary by the decoding attempt.
        for (int32_t id : *options.prompt_tokens) prompt.push_back(uint32_t(id));
    } else if (options.initial_prompt) {
        std::string_view const trimmed = platform::trim(*options.initial_prompt);
        if (!trimmed.empty()) prompt = tokenizer.encode(" " + std::string(trimmed));
    }
    if (max_length >= 4 && prompt.size() > max_length / 2 - 1) prompt.resize(size_t(max_length / 2 - 1));
    return prompt;
}

DecodingOptions decoding_options(commands::TranscribeOptions const& options, std::vector<uint32_t> prompt) {
    DecodingOptions d;
    d.task = options.task.value_or("transcribe");
    d.prompt_tokens = std::move(prompt);
    d.language = options.language;
    d.compression_ratio_threshold = options.compression_ratio_threshold.value_or(2.4f);
    d.log_prob_threshold = options.log_prob_threshold.value_or(-1.0f);
    d.no_speech_threshold = options.no_speech_threshold.value_or(0.6f);
    d.temperature = options.temperature.value_or(0.0f);
    d.word_timestamps = options.word_timestamps;
    d.include_tokens = options.include_tokens;
    return d;
}

std::expected<TranscriptionResult, WhisperError> run_temperature_fallback(
    std::vector<float> const& temperatures, float no_speech_threshold,
    std::function<std::expected<Attempt, WhisperError>(float temperature)> const& attempt) {
    std::optional<TranscriptionResult> kept;
    for (float t : temperatures) {
        auto done = attempt(t);
        if (!done) return std::unexpected(done.error());
        if (done->decoding.no_speech_prob > no_speech_threshold) return std::move(done->result);
        if (!done->result.text.empty()) return std::move(done->result);
        kept = std::move(done->result);
    }
    return kept ? std::move(*kept) : TranscriptionResult{};
}

TokenTimes token_timestamps_from_attention(TensorVariant const& engine, DecodingResult const& decoding,
                                           double window_duration) {
    TokenTimes out{std::nullopt, window_duration};
    if (!decoding.cross_attention) return out;
    auto const& layers = *decoding.cross_attention;
    if (layers.empty()) {
        debug("token_timestamps_from_attention: no cross-attention tensors found");
        return out;
    }
    auto const& heads = engine.model_data.generation_config.alignment_heads;
    if (heads.empty()) {
        debug("token_timestamps_from_attention: alignment heads not configured");
        return out;
    }
    std::vector<size_t> head_count(layers.size(), 0);
    for (auto const& pair : heads) {
        if (pair.size() != 2 || pair[0] < 0 || size_t(pair[0]) >= layers.size()) continue;
        ++head_count[size_t(pair[0])];
    }
    size_t const t = decoding.tokens.size();
    if (t == 0) return out;
    uint64_t const feature_frames = uint64_t(std::llround(window_duration * 100.0));
    std::vector<size_t> used;
    for (size_t l = 0; l < layers.size(); ++l)
        if (head_count[l] > 0) used.push_back(l);
    if (used.empty()) return out;
    auto const& first = layers[used.front()];
    if (first.empty() || first.size() < t) return out;
    size_t const f = first.size() / t;

    uint32_t const eot = engine.model_data.tokenizer.eot;
    std::vector<std::vector<float>> rows;
    for (size_t p = 0; p < t; ++p) {
        if (decoding.tokens[p] >= eot) continue;
        std::vector<float> row(f, 0.0f);
        size_t count = 0;
        for (size_t l : used) {
            auto const& w = layers[l];
            if (w.size() < (p + 1) * f) continue;
            for (size_t k = 0; k < f; ++k) row[k] += w[p * f + k];
            count += head_count[l];
        }
        if (count > 0)
            for (float& x : row) x /= float(count);
        rows.push_back(std::move(row));
    }
    auto const path = dtw::compute_dtw_alignment(rows, rows.size());
    if (path.text_indices.empty()) return out;
    std::vector<double> times = dtw::alignment_path_to_timestamps(path, feature_frames, 0.02);
    if (times.empty()) return out;
    size_t const prompt_length = std::min(t, decoding.sample_begin);
    size_t k = 0;
    for (size_t p = 0; p < prompt_length; ++p)
        if (decoding.tokens[p] < eot) ++k;
    if (k > 0 && k < times.size()) times.erase(times.begin(), times.begin() + std::ptrdiff_t(k));
    double const last = times.back();
    if (std::isnan(last)) out.end = window_duration;
    else if (std::isnan(window_duration)) out.end = last;
    else out.end = std::min(last, window_duration);
    out.times = std::move(times);
    return out;
}

TranscriptionResult build_result(TensorVariant const& engine, DecodingOptions const& options, DecodingResult decoding,
                                 double window_duration) {
    auto const& tok = engine.model_data.tokenizer;
    size_t const prompt_length = std::min(decoding.tokens.size(), decoding.sample_begin);
    std::vector<uint32_t> const generated(decoding.tokens.begin() + std::ptrdiff_t(prompt_length),
                                          decoding.tokens.end());
    std::string const decoded = tok.decode(generated);

    auto const normalize_start = std::chrono::steady_clock::now();
    std::string const cleaned = transcribe_utils::clean_timestamp_tokens(decoded);
    normalizer::NormalizerConfig config;
    config.language = "en";
    config.enabled = true;
    config.basic_only = false;
    config.remove_diacritics = true;
    config.normalize_numbers = true;
    std::string const text = normalizer::PunctuationTextNormalizer(config).normalize(cleaned);
    double const normalize_time = seconds_since(normalize_start);

    TokenTimes timing{std::nullopt, window_duration};
    if (options.word_timestamps) timing = token_timestamps_from_attention(engine, decoding, window_duration);

    TranscriptionResult out;
    out.decided_language = decoding.language ? decoding.language : options.language;
    out.language = out.decided_language.value_or("en");
    out.normalize_time = normalize_time;

    float avg_logprob = 0.0f;
    if (decoding.seq_len > decoding.sample_begin)
        avg_logprob = decoding.sum_logprob / (float(decoding.seq_len - decoding.sample_begin) + 1.0f);
    float const ratio = transcribe_utils::compression_ratio(text);

    TranscriptionSegment segment;
    segment.id = 0;
    segment.start = 0.0;
    segment.end = timing.end;
    segment.text = text;
    if (options.include_tokens) segment.tokens = generated;
    segment.temperature = options.temperature;
    segment.avg_logprob = avg_logprob;
    segment.compression_ratio = ratio;
    segment.no_speech_prob = decoding.no_speech_prob;
    if (options.word_timestamps && timing.times) {
        segment.words = transcribe_utils::distribute_token_timestamps_to_words(generated, tok, *timing.times,
                                                                               timing.end, decoding.token_probs);
        if (!segment.words->empty()) {
            segment.start = segment.words->front().start;
            segment.end = segment.words->back().end;
        }
    }

    bool const low_logprob = options.log_prob_threshold && avg_logprob < *options.log_prob_threshold;
    bool const rejected =
        (options.no_speech_threshold && decoding.no_speech_prob > *options.no_speech_threshold && low_logprob) ||
        (options.compression_ratio_threshold && ratio > *options.compression_ratio_threshold) || low_logprob ||
        transcribe_utils::is_placeholder_text(text);
    if (rejected) return out;

    out.text = text;
    out.segments.push_back(std::move(segment));
    std::vector<uint32_t> text_tokens;
    for (uint32_t id : generated)
        if (id < tok.eot) text_tokens.push_back(id);
    out.tokens = std::move(text_tokens);
    return out;
}

std::expected<TranscriptionResult, WhisperError> transcribe_audio(TensorVariant& engine, std::span<float const> samples,
                                                                  commands::TranscribeOptions const& options) {
    variant_info("Starting audio transcription process");
    auto const& data = engine.model_data;
    auto filters = mel_filter_array(data);
    if (!filters) return std::unexpected(filters.error());

    pt::Tensor const samples_tensor =
        pt::astype(pt::from_vector(std::vector<float>(samples.begin(), samples.end())), engine.dtype);
    audio::mel_stuff::SpectrogramParams const params{data.preprocessor_config.n_fft,
                                                     data.preprocessor_config.hop_length, data.model_config.num_mel_bins};
    pt::Tensor const mel = audio::mel_stuff::log_mel_spectrogram_t(samples_tensor, params, std::move(*filters));
    variant_info("Created mel spectrogram");
    variant_info("Encoding audio features (per chunk)");
    pt::Tensor const features = engine.encoder.forward(mel);
    variant_info("Finished encoding audio features (per chunk)");
    engine.decoder.prepare_cross_kv(features);

    DecodingOptions decoding = decoding_options(options, window_prompt(options, data.tokenizer,
                                                                       data.generation_config.max_length));
    std::optional<std::string> detected;
    if (!options.language) detected = detect_language(engine, features);
    double const duration = double(samples.size()) / 16000.0;

    std::vector<float> temperatures(std::begin(DEFAULT_TEMPERATURES), std::end(DEFAULT_TEMPERATURES));
    if (options.temperature) temperatures = {*options.temperature};
    return run_temperature_fallback(
        temperatures, *decoding.no_speech_threshold, [&](float t) -> std::expected<Attempt, WhisperError> {
            decoding.temperature = t;
            // Each attempt owns its generator; the process-wide one is never reseeded.
            pt::random::Generator generator;
            auto attempt = decode_tokens_from_audio_features(engine, features, detected, decoding, generator);
            if (!attempt) return std::unexpected(attempt.error());
            Attempt out;
            out.decoding.no_speech_prob = attempt->no_speech_prob;
            out.result = build_result(engine, decoding, std::move(*attempt), duration);
            return out;
        });
}

}  // namespace morvel::whisper::variant
