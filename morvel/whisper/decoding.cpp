#include "morvel/whisper/decoding.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "morvel/audio/log.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"

namespace morvel::whisper::variant {

namespace pt = platform::tensor;

namespace {

constexpr float kSuppressed = -10000.0f;

void info(std::string_view message) {
    log_record(platform::shell::LogLevel::Info, "morvel::whisper::variant", message);
}
constexpr float kTimestampFill = -1.0e9f;

double log_sum_exp(float const* begin, float const* end) {
    if (begin == end) return -INFINITY;
    float const m = *std::max_element(begin, end);
    if (!std::isfinite(m)) return m;
    double sum = 0;
    for (float const* p = begin; p != end; ++p) sum += std::exp(double(*p) - double(m));
    return double(m) + std::log(sum);
}

// The two cached masks and the index range, built on the engine's first attempt.
void build_caches(TensorVariant& engine) {
    auto const& tok = engine.model_data.tokenizer;
    uint32_t const v = uint32_t(engine.model_data.model_config.vocab_size);
    auto set = [&](std::vector<float>& mask, uint32_t id, bool zero_is_absent) {
        if ((zero_is_absent && id == 0) || id >= v) return;
        mask[id] = kSuppressed;
    };
    if (!engine.first_step_mask) {
        std::vector<float> mask(v, 0.0f);
        for (uint32_t id : tok.encode(" ")) set(mask, id, false);
        set(mask, tok.eot, false);
        engine.first_step_mask = pt::from_vector(mask);
    }
    if (!engine.suppression_mask) {
        std::vector<float> mask(v, 0.0f);
        for (uint32_t id : tok.non_speech_tokens()) set(mask, id, false);
        for (uint32_t id : {tok.transcribe, tok.translate, tok.sot, tok.start_of_prev, tok.start_of_lm,
                            tok.no_speech != 0 ? tok.no_speech : tok.no_captions})
            set(mask, id, true);
        engine.suppression_mask = pt::from_vector(mask);
    }
    if (!engine.token_index_range) engine.token_index_range = pt::arange(int64_t(v));
}

}  // namespace

std::vector<float> shape_logits(std::vector<float> const& raw, std::vector<float> const& mask,
                                std::vector<uint32_t> const& tokens, size_t sample_begin, StepRules const& r) {
    size_t const v = raw.size();
    std::vector<float> masked(v);
    for (size_t i = 0; i < v; ++i) masked[i] = raw[i] + mask[i];
    if (!r.word_timestamps) return masked;

    std::vector<bool> fill(v, false);
    auto fill_range = [&](size_t from, size_t to) {
        for (size_t i = from; i < std::min(to, v); ++i) fill[i] = true;
    };
    uint32_t const tb = r.timestamp_begin;
    if (r.no_timestamps != 0 && r.no_timestamps < v) fill[r.no_timestamps] = true;
    size_t const generated = tokens.size() - std::min(tokens.size(), sample_begin);
    if (generated > 0) {
        uint32_t const last = tokens.back();
        if (last >= tb) {
            bool const penultimate_ts = generated >= 2 && tokens[tokens.size() - 2] >= tb;
            if (generated == 1 || penultimate_ts) fill_range(tb, v);
            else fill_range(0, r.eot);
        }
    } else {
        fill_range(0, tb);
        if (r.max_initial_timestamp_index >= 0) {
            int64_t const limit = std::max<int64_t>(0, int64_t(r.max_initial_timestamp_index) + int64_t(tb) + 1);
            if (uint64_t(limit) < v) fill_range(size_t(limit), v);
        }
    }
    for (size_t k = tokens.size(); k > sample_begin; --k) {
        if (tokens[k - 1] >= tb) {
            if (tb < v) fill_range(tb, tokens[k - 1]);
            break;
        }
    }
    if (tb != 0 && tb < v) {
        float const text_max = *std::max_element(masked.begin(), masked.begin() + tb);
        double const ts_lse = log_sum_exp(masked.data() + tb, masked.data() + v);
        if (double(text_max) < ts_lse) fill_range(0, tb);
    }
    for (size_t i = 0; i < v; ++i)
        if (fill[i]) masked[i] += kTimestampFill;
    return masked;
}

std::optional<uint32_t> forced_token(std::vector<std::vector<std::optional<uint32_t>>> const& forced, size_t length,
                                     uint32_t vocab) {
    for (auto const& pair : forced) {
        if (pair.size() < 2 || !pair[0] || !pair[1] || *pair[0] != length) continue;
        if (*pair[1] >= vocab) continue;
        return *pair[1];
    }
    return std::nullopt;
}

uint32_t choose_token(std::vector<float> const& logits, float temperature, std::vector<float> const* uniform) {
    if (temperature == 0.0f || uniform == nullptr)
        return uint32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    size_t best = 0;
    float best_value = -INFINITY;
    for (size_t i = 0; i < logits.size(); ++i) {
        float const u = std::clamp((*uniform)[i], 1e-6f, 0.999999f);
        float const value = logits[i] / temperature - std::log(-std::log(u));
        if (value > best_value) {
            best_value = value;
            best = i;
        }
    }
    return uint32_t(best);
}

std::optional<std::string> detect_language(TensorVariant const& engine, pt::Tensor const& audio_features) {
    auto const& tok = engine.model_data.tokenizer;
    if (tok.language_tokens.size() < 2) return std::nullopt;
    pt::Tensor const ids = pt::from_vector(std::vector<int32_t>{int32_t(tok.sot), int32_t(tok.sot)}, {1, 2});
    pt::Tensor const logits = engine.decoder.forward(ids, audio_features);
    pt::Tensor const last = pt::reshape(pt::slice(logits, 1, 1, 2), {logits.shape(2)});
    std::vector<float> const probs = pt::softmax(pt::astype(last, pt::Dtype::f32), -1).to_vector<float>();
    std::vector<std::pair<std::string, float>> found;
    for (std::string_view code : tokenizer::LANGUAGE_CODES) {
        auto const it = tok.language_tokens.find(std::string(code));
        if (it == tok.language_tokens.end() || it->second >= probs.size()) continue;
        if (probs[it->second] > 0.01f) found.emplace_back(it->first, probs[it->second]);
    }
    std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
    if (found.empty()) return std::nullopt;
    return found.front().first;
}

std::expected<DecodingResult, WhisperError> decode_tokens_from_audio_features(
    TensorVariant& engine, pt::Tensor const& audio_features, std::optional<std::string> const& detected_language,
    DecodingOptions const& options, pt::random::Generator& generator) {
    auto const& tok = engine.model_data.tokenizer;
    auto const& gen = engine.model_data.generation_config;
    uint32_t const v = uint32_t(engine.model_data.model_config.vocab_size);
    uint64_t const max_length = gen.max_length;

    DecodingResult result;
    result.language = options.language ? options.language : detected_language;

    std::vector<uint32_t> tokens;
    if (!options.prompt_tokens.empty()) {
        if (tok.start_of_prev != 0) tokens.push_back(tok.start_of_prev);
        size_t keep = options.prompt_tokens.size();
        if (max_length > 1) keep = std::min<size_t>(keep, size_t(max_length / 2 - 1));
        for (size_t i = 0; i < keep; ++i) {
            // Ids come from outside (the caller's prompt); one outside the vocabulary would index
            // past the embedding table.
            if (options.prompt_tokens[i] >= v)
                return std::unexpected(WhisperError::morvel(
                    fmt::format("Prompt token {} is not below vocab_size {}", options.prompt_tokens[i], v)));
            tokens.push_back(options.prompt_tokens[i]);
        }
    }
    auto const initial = tok.build_initial_tokens(result.language, options.task, options.word_timestamps,
                                                  gen.is_multilingual);
    tokens.insert(tokens.end(), initial.begin(), initial.end());
    size_t const sample_begin = tokens.size();

    engine.decoder.enable_self_cache(max_length);
    build_caches(engine);
    info("Starting token generation loop (incremental)");

    // Prefill never goes past the cache: the loop's own limit keeps the sequence below max_length.
    size_t const prefill = std::min<size_t>(sample_begin, size_t(max_length));
    pt::Tensor pending;
    for (size_t i = 0; i < prefill; ++i) pending = engine.decoder.decode_step_with_caches(tokens[i], uint64_t(i));
    uint64_t position = sample_begin;

    size_t const budget = max_length > sample_begin ? size_t(max_length - sample_begin) : 0;
    uint32_t const no_speech_id = tok.no_speech != 0 ? tok.no_speech : tok.no_captions;
    bool const measure_no_speech = options.no_speech_threshold && no_speech_id != 0 && no_speech_id < v;
    StepRules const rules{v, tok.eot, tok.timestamp_begin, tok.no_timestamps, gen.max_initial_timestamp_index,
                          options.word_timestamps};
    float const* first_mask = engine.first_step_mask->data<float const>();
    float const* later_mask = engine.suppression_mask->data<float const>();
    std::vector<float> const first(first_mask, first_mask + v), later(later_mask, later_mask + v);

    size_t generated = 0;
    while (budget > 0 && tokens.size() < max_length && pending.valid()) {
        std::vector<float> const raw = pt::astype(pending, pt::Dtype::f32).to_vector<float>();
        bool const first_step = tokens.size() == sample_begin;
        std::vector<float> const logits = shape_logits(raw, first_step ? first : later, tokens, sample_begin, rules);
        uint32_t token;
        if (auto const f = forced_token(gen.forced_decoder_ids, tokens.size(), v)) {
            token = *f;
        } else if (options.temperature == 0.0f) {
            token = choose_token(logits, 0.0f, nullptr);
        } else {
            std::vector<float> const u = generator.uniform({int64_t(v)}).to_vector<float>();
            token = choose_token(logits, options.temperature, &u);
        }
        bool const measure_here = measure_no_speech && first_step;
        if (options.log_prob_threshold || measure_here || options.word_timestamps) {
            double const lse = log_sum_exp(raw.data(), raw.data() + raw.size());
            if (options.log_prob_threshold) result.sum_logprob += float(double(raw[token]) - lse);
            if (measure_here) result.no_speech_prob = float(std::exp(double(raw[no_speech_id]) - lse));
            if (options.word_timestamps && token != gen.eos_token_id)
                result.token_probs.push_back(float(std::exp(double(raw[token]) - lse)));
        }
        if (token == gen.eos_token_id) {
            info("End of sequence token found");
            break;
        }
        tokens.push_back(token);
        pending = engine.decoder.decode_step_with_caches(token, position++);
        if (++generated >= budget) break;
    }
    info("Finished token generation loop");

    if (options.word_timestamps) {
        int64_t const layers = int64_t(engine.decoder.blocks.size());
        uint64_t const heads_per_layer = engine.decoder.blocks.empty() ? 0 : engine.decoder.blocks[0].cross_attn->n_head;
        pt::Tensor const ids = pt::reshape(
            pt::from_vector(std::vector<int32_t>(tokens.begin(), tokens.end())), {1, int64_t(tokens.size())});
        std::vector<std::vector<float>> weights;
        if (!gen.alignment_heads.empty()) {
            std::vector<std::set<int>> by_layer(static_cast<size_t>(layers));
            bool any = false;
            for (auto const& pair : gen.alignment_heads) {
                if (pair.size() != 2 || pair[0] < 0 || pair[0] >= layers) continue;
                if (pair[1] < 0 || uint64_t(pair[1]) >= heads_per_layer) continue;
                by_layer[size_t(pair[0])].insert(pair[1]);
                any = true;
            }
            if (any) {
                std::vector<std::vector<int>> heads;
                for (auto const& s : by_layer) heads.emplace_back(s.begin(), s.end());
                auto const [logits, summed] = engine.decoder.forward_with_attention_heads(ids, audio_features, heads);
                for (auto const& w : summed) weights.push_back(w.valid() ? w.to_vector<float>() : std::vector<float>{});
            } else {
                // No usable head: nothing to time words with, so the pass is skipped.
                weights.assign(size_t(layers), {});
            }
        } else {
            auto const [logits, full] = engine.decoder.forward_with_attention(ids, audio_features);
            for (auto const& w : full) weights.push_back(pt::astype(w, pt::Dtype::f32).to_vector<float>());
        }
        result.cross_attention = std::move(weights);
    }
    result.tokens = std::move(tokens);
    result.seq_len = result.tokens.size();
    result.sample_begin = sample_begin;
    return result;
}

}  // namespace morvel::whisper::variant
