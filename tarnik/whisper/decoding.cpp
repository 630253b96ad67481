#include "tarnik/whisper/decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "platform/base/text.h"
#include "platform/tensor/random.h"
#include "platform/tokenizers/unicode.h"

namespace tarnik::whisper {

namespace {

using pt::Tensor;
constexpr float kSuppressed = -1e10f;
float const kNaN = std::numeric_limits<float>::quiet_NaN();

class ModelSteps : public WhisperDecoderSteps {
public:
    ModelSteps(WhisperModel const& model, Tensor features, int64_t rows)
        : m_model(model), m_features(std::move(features)), m_cache(model.makeCache(rows)) {}

    Logits step(Tensor const& input, std::optional<int64_t> sotPosition) override {
        int64_t last = input.shape(1) - 1;
        std::vector<int64_t> positions{last};
        if (sotPosition) positions.insert(positions.begin(), *sotPosition);
        Tensor logits = m_model.forward(input, m_features, &m_cache, positions);
        Logits out;
        out.last = pt::squeeze(pt::slice(logits, 1, int64_t(positions.size()) - 1, int64_t(positions.size())), 1);
        if (sotPosition) out.sot = pt::squeeze(pt::slice(logits, 1, 0, 1), 1);
        return out;
    }

private:
    WhisperModel const& m_model;
    Tensor m_features;
    WhisperDecoderKVCache m_cache;
};

Tensor vocab_mask(std::vector<int64_t> const& ids, int64_t vocab) {
    std::vector<float> m(size_t(vocab), 0.0f);
    for (int64_t id : ids)
        if (id >= 0 && id < vocab) m[size_t(id)] = kSuppressed;
    return pt::from_vector(m);
}

Tensor row_flags(std::vector<WhisperDecodeState> const& states, auto&& pred) {
    std::vector<bool> v;
    for (auto const& s : states) v.push_back(pred(s));
    return pt::from_bool_vector(v, {int64_t(v.size()), 1});
}

}  // namespace

std::unique_ptr<WhisperDecoderSteps> modelDecoderSteps(WhisperModel const& model, pt::Tensor audioFeatures,
                                                       int64_t rows) {
    return std::make_unique<ModelSteps>(model, std::move(audioFeatures), rows);
}

void WhisperDecodeState::update(int64_t t, int64_t timestampBegin, int64_t eot) {
    penultimateWasTimestamp = sampleCount == 0 || lastWasTimestamp;
    lastWasTimestamp = t >= timestampBegin;
    if (t > timestampBegin) {
        hasTimestamp = true;
        lastTimestampPosition = t - timestampBegin;
    }
    ++sampleCount;
    if (t == eot) isComplete = true;
}

pt::Tensor applyTimestampRules(pt::Tensor const& logits, std::vector<WhisperDecodeState> const& states,
                               WhisperTokenizer const& tok, std::optional<int64_t> maxInitialTimestampIndex) {
    int64_t const rows = logits.shape(0), vocab = logits.shape(1);
    Tensor ids = pt::reshape(pt::arange(0, double(vocab), 1, pt::Dtype::i32), {1, vocab});
    auto ge = [&](int64_t v) { return pt::greater_equal(ids, pt::scalar(double(v), pt::Dtype::i32)); };
    auto lt = [&](int64_t v) { return pt::less(ids, pt::scalar(double(v), pt::Dtype::i32)); };
    int64_t const tb = tok.timestampBegin;
    Tensor cond = pt::broadcast_to(pt::equal(ids, pt::scalar(double(tok.noTimestamps), pt::Dtype::i32)), {rows, vocab});

    Tensor pair_closed = row_flags(states, [](auto const& s) { return s.lastWasTimestamp && s.penultimateWasTimestamp && !s.isComplete; });
    cond = pt::logical_or(cond, pt::logical_and(pair_closed, ge(tb)));
    Tensor open = row_flags(states, [](auto const& s) { return s.lastWasTimestamp && !s.penultimateWasTimestamp && !s.isComplete; });
    cond = pt::logical_or(cond, pt::logical_and(open, lt(std::min(tok.eot, vocab))));

    // Timestamps never go back: per row, ids in [tb, lowest allowed) are suppressed.
    std::vector<int32_t> lowest;
    for (auto const& s : states)
        lowest.push_back(s.hasTimestamp && !s.isComplete
                             ? int32_t(tb + s.lastTimestampPosition + (s.penultimateWasTimestamp ? 1 : 0))
                             : int32_t(tb));
    Tensor below = pt::less(ids, pt::from_vector(lowest, {rows, 1}));
    cond = pt::logical_or(cond, pt::logical_and(ge(tb), below));

    Tensor first = row_flags(states, [](auto const& s) { return s.sampleCount == 0; });
    cond = pt::logical_or(cond, pt::logical_and(first, lt(tb)));
    if (maxInitialTimestampIndex)
        cond = pt::logical_or(cond, pt::logical_and(first, pt::logical_not(lt(tb + *maxInitialTimestampIndex + 1))));

    if (tb > 0 && tb < vocab) {
        // Where the timestamps together outweigh the likeliest text token, a timestamp comes next.
        Tensor logprobs = logits - pt::logsumexp(logits, -1, true);
        Tensor ts_mass = pt::logsumexp(pt::slice(logprobs, 1, tb, vocab), -1, true);
        Tensor text_best = pt::max(pt::slice(logprobs, 1, 0, tb), -1, true);
        cond = pt::logical_or(cond, pt::logical_and(pt::greater(ts_mass, text_best), lt(tb)));
    }
    return pt::where(cond, logits + double(kSuppressed), logits);
}

int64_t rankCandidates(std::vector<int64_t> const& lengths, std::vector<double> const& sums,
                       std::optional<float> lengthPenalty) {
    int64_t best = 0;
    double best_score = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (size_t i = 0; i < sums.size(); ++i) {
        double length = double(std::max<int64_t>(lengths[i], 1));
        if (lengths[i] < 2) length = 1;
        double penalty = length;
        if (lengthPenalty) {
            penalty = std::pow((length + 5.0) / 6.0, double(*lengthPenalty));
            if (penalty <= 1e-6) penalty = 1e-6;
        }
        double score = sums[i] / penalty;
        if (std::isnan(score)) continue;
        if (!any ? score > -std::numeric_limits<double>::infinity() : score > best_score) {
            best = int64_t(i);
            best_score = score;
            any = true;
        }
    }
    return best;
}

std::string textOfTokens(WhisperTokenizer const& tok, std::vector<int64_t> const& ids) {
    std::string bytes;
    for (int64_t id : ids)
        if (id < tok.timestampBegin) bytes += tok.tokenBytes(id);
    return std::string(platform::trim(platform::tokenizers::unicode::decode_lossy(bytes)));
}

WhisperDecodingTask::WhisperDecodingTask(WhisperTokenizer const& tokenizer, WhisperDecodingOptions options,
                                         int64_t nTextCtx, int64_t nVocab, int64_t nAudioCtx)
    : m_tokenizer(tokenizer), m_options(std::move(options)), m_n_ctx(nTextCtx), m_n_vocab(nVocab) {
    VERIFY(m_options.beamSize <= 1);
    m_sample_len = m_options.sampleLen.value_or(m_n_ctx / 2);
    m_n_group = std::max<int64_t>(m_options.bestOf, 1);

    std::vector<int64_t> const& sot_part =
        m_options.withoutTimestamps ? tokenizer.sotSequenceIncludingNoTimestamps : tokenizer.sotSequence;
    std::vector<int64_t> prefix_part;
    if (!m_options.prefix.empty()) {
        int64_t m = m_n_ctx / 2 - m_sample_len;
        auto const& p = m_options.prefix;
        if (m > 0 && m < int64_t(p.size())) prefix_part.assign(p.end() - m, p.end());
        else prefix_part = p;
    }
    if (!m_options.prompt.empty()) {
        m_initial_tokens.push_back(tokenizer.sotPrev);
        int64_t keep = std::max<int64_t>(0, m_n_ctx / 2 - 1);
        auto const& p = m_options.prompt;
        if (int64_t(p.size()) > keep) m_initial_tokens.insert(m_initial_tokens.end(), p.end() - keep, p.end());
        else m_initial_tokens.insert(m_initial_tokens.end(), p.begin(), p.end());
    }
    m_initial_tokens.insert(m_initial_tokens.end(), sot_part.begin(), sot_part.end());
    m_initial_tokens.insert(m_initial_tokens.end(), prefix_part.begin(), prefix_part.end());
    auto sot_at = std::find(m_initial_tokens.begin(), m_initial_tokens.end(), tokenizer.sot);
    m_sot_index = sot_at == m_initial_tokens.end() ? 0 : int64_t(sot_at - m_initial_tokens.begin());

    std::vector<int64_t> suppress = m_options.suppressTokens.value_or(std::vector<int64_t>{-1});
    if (std::find(suppress.begin(), suppress.end(), -1) != suppress.end()) {
        std::vector<int64_t> kept;
        for (int64_t id : suppress)
            if (id >= 0) kept.push_back(id);
        for (int64_t id : tokenizer.nonSpeechTokens()) kept.push_back(id);
        suppress = std::move(kept);
    }
    for (int64_t id : {tokenizer.transcribe, tokenizer.translate, tokenizer.sot, tokenizer.sotPrev, tokenizer.sotLM,
                       tokenizer.noSpeech})
        suppress.push_back(id);
    std::set<int64_t> unique(suppress.begin(), suppress.end());
    m_suppress.assign(unique.begin(), unique.end());

    if (m_options.suppressBlank) {
        std::vector<int64_t> blank = tokenizer.encode(" ");
        blank.push_back(tokenizer.eot);
        m_blank_mask = vocab_mask(blank, m_n_vocab);
    }
    if (!m_suppress.empty()) m_suppress_mask = vocab_mask(m_suppress, m_n_vocab);
    if (m_options.maxInitialTimestamp) {
        float precision = 30.0f / float(nAudioCtx);
        m_max_initial_timestamp_index = int64_t(std::round(*m_options.maxInitialTimestamp / precision));
    }
}

int64_t WhisperDecodingTask::maxNewTokens() const {
    return std::max<int64_t>(1, std::min(m_n_ctx - sampleBegin() - 1, m_sample_len));
}

WhisperDecodingResult WhisperDecodingTask::run(WhisperModel const& model, pt::Tensor const& audioFeatures) const {
    return run([&](int64_t rows) { return modelDecoderSteps(model, audioFeatures, rows); });
}

WhisperDecodingResult WhisperDecodingTask::run(StepsFactory const& factory) const {
    int64_t const rows = m_n_group;
    int64_t const begin = sampleBegin();
    int64_t const eot = m_tokenizer.eot;
    int64_t const tb = m_tokenizer.timestampBegin;
    int64_t const max_new = maxNewTokens();
    std::vector<std::vector<int64_t>> tokens(size_t(rows), m_initial_tokens);
    std::vector<double> sums(size_t(rows), 0.0);
    std::vector<float> no_speech(size_t(rows), kNaN);
    std::vector<WhisperDecodeState> states(static_cast<size_t>(rows));
    auto steps = factory(rows);

    for (int64_t j = 0; j < max_new; ++j) {
        if (int64_t(tokens[0].size()) >= m_n_ctx) break;
        std::vector<int32_t> input;
        int64_t width = j == 0 ? begin : 1;
        for (auto const& row : tokens)
            for (int64_t k = int64_t(row.size()) - width; k < int64_t(row.size()); ++k) input.push_back(int32_t(row[size_t(k)]));
        bool want_ns = j == 0 && m_tokenizer.noSpeech >= 0 && m_tokenizer.noSpeech < m_n_vocab;
        std::optional<int64_t> sot_pos;
        if (want_ns) sot_pos = std::max<int64_t>(0, std::min(width - 1, m_sot_index));
        auto logits = steps->step(pt::from_vector(input, {rows, width}), sot_pos);
        Tensor filtered = logits.last;
        int64_t const length = int64_t(tokens[0].size());
        if (m_blank_mask.valid() && length == begin) filtered = filtered + m_blank_mask;
        if (m_suppress_mask.valid()) filtered = filtered + m_suppress_mask;
        if (!m_options.withoutTimestamps)
            filtered = applyTimestampRules(filtered, states, m_tokenizer, m_max_initial_timestamp_index);
        if (want_ns) {
            auto probs = pt::softmax(logits.sot, -1, true);
            auto col = pt::slice(probs, 1, m_tokenizer.noSpeech, m_tokenizer.noSpeech + 1).to_vector<float>();
            for (int64_t r = 0; r < rows; ++r) no_speech[size_t(r)] = col[size_t(r)];
        }
        Tensor next_t = m_options.temperature <= 0
                            ? pt::argmax(filtered, -1)
                            : pt::random::categorical(filtered / double(m_options.temperature), -1);
        std::vector<int64_t> next = next_t.to_vector<int64_t>();
        Tensor logprobs = filtered - pt::logsumexp(filtered, -1, true);
        std::vector<int32_t> idx(next.begin(), next.end());
        auto lp = pt::take_along_axis(logprobs, pt::from_vector(idx, {rows, 1}), 1).to_vector<float>();
        bool all_ended = true;
        for (int64_t r = 0; r < rows; ++r) {
            auto& row = tokens[size_t(r)];
            bool finished = row.back() == eot && int64_t(row.size()) > begin;
            if (!finished) sums[size_t(r)] += double(lp[size_t(r)]);
            int64_t t = finished ? eot : next[size_t(r)];
            row.push_back(t);
            if (!states[size_t(r)].isComplete) states[size_t(r)].update(t, tb, eot);
            if (t != eot) all_ended = false;
        }
        if (all_ended) break;
    }

    int64_t chosen = 0;
    if (rows > 1) {
        std::vector<int64_t> lengths;
        for (auto const& row : tokens) lengths.push_back(int64_t(row.size()) - begin);
        chosen = rankCandidates(lengths, sums, m_options.lengthPenalty);
    }
    auto const& row = tokens[size_t(chosen)];
    WhisperDecodingResult result;
    int64_t n = int64_t(row.size()) - begin;
    double sum = sums[size_t(chosen)];
    result.avgLogprob = (n >= 1 && std::isfinite(sum)) ? float(sum / double(n + 1)) : kNaN;
    result.noSpeechProb = no_speech[size_t(chosen)];
    for (int64_t k = begin; k < int64_t(row.size()); ++k) {
        if (row[size_t(k)] == eot) break;
        result.tokens.push_back(row[size_t(k)]);
    }
    result.text = textOfTokens(m_tokenizer, result.tokens);
    return result;
}

}  // namespace tarnik::whisper
