#include "tarnik/alignment/ctc_alignment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/tokenizers/unicode.h"

namespace tarnik::alignment {

namespace unicode = platform::tokenizers::unicode;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The emission token position m stands for in frame t.
float wildcard_emission(std::span<float const> emission, int64_t t, int64_t vocab_size, int64_t token,
                        int64_t blank_id) {
    float const* row = emission.data() + t * vocab_size;
    if (token != -1) return row[std::clamp<int64_t>(token, 0, vocab_size - 1)];
    float best = -kInf;
    for (int64_t k = 0; k < vocab_size; ++k)
        if (k != blank_id) best = std::max(best, row[k]);
    return best;
}

}  // namespace

std::vector<float> compute_log_softmax_host(std::span<float const> logits, int64_t time_steps, int64_t vocab_size) {
    std::vector<float> out(logits.size());
    for (int64_t t = 0; t < time_steps; ++t) {
        float const* x = logits.data() + t * vocab_size;
        float* y = out.data() + t * vocab_size;
        float m = -kInf;
        for (int64_t k = 0; k < vocab_size; ++k) m = std::max(m, x[k]);
        float s = 0;
        for (int64_t k = 0; k < vocab_size; ++k) s += std::exp(x[k] - m);
        float const norm = m + std::log(s);
        for (int64_t k = 0; k < vocab_size; ++k) y[k] = x[k] - norm;
    }
    return out;
}

std::optional<std::vector<float>> build_ctc_trellis(std::span<float const> emission, int64_t T, int64_t V,
                                                    std::span<int64_t const> tokens, int64_t blank_id) {
    int64_t const J = static_cast<int64_t>(tokens.size());
    if (T <= 0 || V <= 0 || J == 0 || T < J || blank_id < 0 || blank_id >= V) return std::nullopt;
    if (static_cast<int64_t>(emission.size()) != T * V || T * J > kMaxTrellisCells) return std::nullopt;
    std::vector<float> trellis(static_cast<size_t>(T * J), 0.0f);
    auto cell = [&](int64_t t, int64_t j) -> float& { return trellis[static_cast<size_t>(t * J + j)]; };
    auto blank = [&](int64_t t) { return emission[static_cast<size_t>(t * V + blank_id)]; };
    // Cell (t, 0) holds frames 0..t-1 spent on the first token, so it adds the blank of frame
    // t - 1, as every other stay does.
    for (int64_t t = 1; t < T; ++t) cell(t, 0) = cell(t - 1, 0) + blank(t - 1);
    if (J > 1) {
        for (int64_t j = 1; j < J; ++j) cell(0, j) = -kInf;
        for (int64_t t = T - J + 1; t < T; ++t) cell(t, 0) = kInf;
    }
    for (int64_t t = 0; t + 1 < T; ++t) {
        float const b = blank(t);
        for (int64_t m = 1; m < J; ++m) {
            float stay = cell(t, m) + b;
            float change = cell(t, m - 1) + wildcard_emission(emission, t, V, tokens[m], blank_id);
            cell(t + 1, m) = std::max(stay, change);
        }
    }
    return trellis;
}

std::optional<std::vector<CTCPoint>> backtrack_beam(std::span<float const> trellis, std::span<float const> emission,
                                                    int64_t T, int64_t V, std::span<int64_t const> tokens,
                                                    int64_t blank_id, int64_t beam_width) {
    int64_t const J = static_cast<int64_t>(tokens.size());
    if (T < 1 || J == 0 || V < 1 || blank_id < 0 || blank_id >= V) return std::nullopt;
    if (static_cast<int64_t>(trellis.size()) != T * J || static_cast<int64_t>(emission.size()) != T * V)
        return std::nullopt;
    beam_width = std::max<int64_t>(beam_width, 1);
    auto cell = [&](int64_t t, int64_t j) { return trellis[static_cast<size_t>(t * J + j)]; };
    auto blank_p = [&](int64_t t) {
        return static_cast<double>(std::exp(emission[static_cast<size_t>(t * V + blank_id)]));
    };

    // Points live in one arena as a tree: each names its predecessor (the later frame), so the
    // states of the beam share everything up to where they parted.
    struct Node {
        CTCPoint point;
        int64_t parent;
    };
    std::vector<Node> nodes;
    nodes.reserve(static_cast<size_t>(T * std::min<int64_t>(beam_width, 4) + 1));
    struct State {
        int64_t token, time;
        float score;
        int64_t node;
    };
    nodes.push_back({{J - 1, T - 1, blank_p(T - 1)}, -1});
    std::vector<State> beam{{J - 1, T - 1, cell(T - 1, J - 1), 0}};
    std::vector<State> candidates;
    while (beam.front().token >= 1) {
        candidates.clear();
        for (State const& s : beam) {
            if (s.time <= 0) continue;
            int64_t const t = s.time - 1;
            float stay = cell(t, s.token);
            if (std::isfinite(stay)) {
                nodes.push_back({{s.token, t, blank_p(t)}, s.node});
                candidates.push_back({s.token, t, stay, static_cast<int64_t>(nodes.size() - 1)});
            }
            if (s.token >= 1) {
                float change = cell(t, s.token - 1);
                if (std::isfinite(change)) {
                    // Frame t emitted token s.token itself: the point is that token's.
                    double p = std::exp(wildcard_emission(emission, t, V, tokens[s.token], blank_id));
                    nodes.push_back({{s.token, t, p}, s.node});
                    candidates.push_back({s.token - 1, t, change, static_cast<int64_t>(nodes.size() - 1)});
                }
            }
        }
        if (candidates.empty()) break;
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](State const& a, State const& b) { return a.score > b.score; });
        if (static_cast<int64_t>(candidates.size()) > beam_width) candidates.resize(static_cast<size_t>(beam_width));
        beam.swap(candidates);
    }
    State const& best = beam.front();
    std::vector<CTCPoint> path;
    path.reserve(static_cast<size_t>(T));
    for (int64_t t = 0; t < best.time; ++t) path.push_back({best.token, t, blank_p(t)});
    // The final state's chain holds its own frame and every later one, newest first; the frames
    // before it stay on the state's token.
    std::vector<CTCPoint> tail;
    for (int64_t n = best.node; n >= 0; n = nodes[static_cast<size_t>(n)].parent)
        tail.push_back(nodes[static_cast<size_t>(n)].point);
    path.insert(path.end(), tail.begin(), tail.end());
    return path;
}

std::vector<CTCCharSegment> merge_repeats(std::span<CTCPoint const> path, std::span<std::string const> transcript) {
    std::vector<CTCCharSegment> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = i;
        double sum = 0;
        while (j < path.size() && path[j].token_index == path[i].token_index) sum += path[j++].probability;
        int64_t k = path[i].token_index;
        if (k >= 0 && k < static_cast<int64_t>(transcript.size()))
            out.push_back({k, transcript[static_cast<size_t>(k)], path[i].time_index, path[j - 1].time_index + 1,
                           sum / static_cast<double>(j - i)});
        i = j;
    }
    return out;
}

bool is_white_space_character(std::string_view character) {
    for (size_t i = 0; i < character.size();)
        if (!unicode::is_in_whitespaces_and_newlines(unicode::next_code_point(character, i))) return false;
    return true;
}

std::optional<Wav2Vec2AlignedWord> build_word_from_chars(std::string const& word_text,
                                                         std::span<int64_t const> indices,
                                                         std::span<Wav2Vec2AlignedChar const> chars) {
    std::optional<double> start, end;
    double score_sum = 0;
    int64_t scores = 0;
    for (int64_t i : indices) {
        if (i < 0 || i >= static_cast<int64_t>(chars.size())) continue;
        auto const& c = chars[static_cast<size_t>(i)];
        if (c.start) start = start ? std::min(*start, *c.start) : *c.start;
        if (c.end) end = end ? std::max(*end, *c.end) : *c.end;
        if (c.score) {
            score_sum += *c.score;
            ++scores;
        }
    }
    if (!start || !end) return std::nullopt;
    Wav2Vec2AlignedWord w{.word = word_text, .start = start, .end = end};
    if (scores > 0) w.score = score_sum / static_cast<double>(scores);
    return w;
}

std::vector<Wav2Vec2AlignedWord> build_words(std::string_view text, std::span<Wav2Vec2AlignedChar const> chars,
                                             bool language_has_no_spaces) {
    std::vector<Wav2Vec2AlignedWord> words;
    if (text.empty() || chars.empty()) return words;
    std::vector<std::string_view> clusters = unicode::grapheme_clusters(text);
    if (clusters.size() != chars.size()) return words;
    if (language_has_no_spaces) {
        for (size_t i = 0; i < clusters.size(); ++i) {
            auto const& c = chars[i];
            if (is_white_space_character(clusters[i]) || !c.start || !c.end) continue;
            words.push_back({.word = std::string(clusters[i]), .start = c.start, .end = c.end, .score = c.score});
        }
        return words;
    }
    size_t i = 0;
    while (i < clusters.size()) {
        if (is_white_space_character(clusters[i])) {
            ++i;
            continue;
        }
        std::string word;
        std::vector<int64_t> indices;
        while (i < clusters.size() && !is_white_space_character(clusters[i])) {
            word += clusters[i];
            indices.push_back(static_cast<int64_t>(i++));
        }
        if (auto w = build_word_from_chars(word, indices, chars)) words.push_back(std::move(*w));
    }
    return words;
}

std::vector<int64_t> trellis_tokens(CleanedTranscript const& cleaned, int64_t time_steps,
                                    std::optional<int64_t> word_delimiter_id) {
    int64_t const J = static_cast<int64_t>(cleaned.tokens.size());
    if (!word_delimiter_id || time_steps < J + 2) return cleaned.tokens;
    std::vector<int64_t> wrapped;
    wrapped.reserve(cleaned.tokens.size() + 2);
    wrapped.push_back(*word_delimiter_id);
    wrapped.insert(wrapped.end(), cleaned.tokens.begin(), cleaned.tokens.end());
    wrapped.push_back(*word_delimiter_id);
    return wrapped;
}

Wav2Vec2AlignedSegment finalize_alignment(PreparedAlignmentSegment const& prepared, std::span<float const> logits,
                                          int64_t T, int64_t V, FinalizeOptions const& options,
                                          Wav2Vec2AlignmentConfig const& config) {
    if (auto aligned = align_utterance(prepared, logits, T, V, options, config)) return std::move(*aligned);
    Wav2Vec2AlignedSegment fallback = prepared.fallback;
    if (!options.with_chars) fallback.chars.reset();
    else if (!fallback.chars) fallback.chars.emplace();
    return fallback;
}

std::optional<Wav2Vec2AlignedSegment> align_utterance(PreparedAlignmentSegment const& prepared,
                                                      std::span<float const> logits, int64_t T, int64_t V,
                                                      FinalizeOptions const& options,
                                                      Wav2Vec2AlignmentConfig const& config) {
    if (!prepared.cleaned || T <= 1 || V <= 0) return std::nullopt;
    config.log_line(fmt::format("using host CTC path beamWidth={}", config.beam_width()));
    if (static_cast<int64_t>(logits.size()) != T * V) return std::nullopt;
    CleanedTranscript const& cleaned = *prepared.cleaned;
    std::vector<int64_t> tokens = trellis_tokens(cleaned, T, options.word_delimiter_id);
    int64_t const offset = tokens.size() == cleaned.tokens.size() ? 0 : 1;
    if (T * static_cast<int64_t>(tokens.size()) > kMaxTrellisCells) return std::nullopt;

    std::vector<float> emission = compute_log_softmax_host(logits, T, V);
    auto trellis = build_ctc_trellis(emission, T, V, tokens, options.blank_id);
    if (!trellis) return std::nullopt;
    auto path = backtrack_beam(*trellis, emission, T, V, tokens, options.blank_id, config.beam_width());
    if (!path || path->empty()) return std::nullopt;
    std::vector<std::string> names(tokens.size());
    for (size_t k = 0; k < cleaned.clean_chars.size(); ++k) names[k + offset] = cleaned.clean_chars[k];
    std::vector<CTCCharSegment> spans = merge_repeats(*path, names);
    if (spans.empty()) return std::nullopt;
    // The span of each cleaned character, by its token index.
    std::vector<CTCCharSegment const*> span_of(cleaned.tokens.size(), nullptr);
    for (auto const& s : spans) {
        int64_t k = s.token_index - offset;
        if (k >= 0 && k < static_cast<int64_t>(span_of.size())) span_of[static_cast<size_t>(k)] = &s;
    }

    double const seg_start = prepared.seg_start, seg_end = prepared.seg_end;
    double const ratio = (seg_end - seg_start) / static_cast<double>(T - 1);
    std::string const& text = prepared.segment.text;
    std::vector<std::string_view> clusters = unicode::grapheme_clusters(text);
    std::vector<int64_t> position(clusters.size(), -1);
    for (size_t k = 0; k < cleaned.original_indices.size(); ++k) {
        int64_t p = cleaned.original_indices[k];
        if (p >= 0 && p < static_cast<int64_t>(position.size())) position[static_cast<size_t>(p)] = static_cast<int64_t>(k);
    }
    auto clamp_time = [&](double v) { return std::clamp(v, seg_start, seg_end); };
    std::vector<Wav2Vec2AlignedChar> chars;
    chars.reserve(clusters.size());
    for (size_t i = 0; i < clusters.size(); ++i) {
        Wav2Vec2AlignedChar c{.character = std::string(clusters[i])};
        int64_t k = position[i];
        if (k >= 0 && span_of[static_cast<size_t>(k)]) {
            CTCCharSegment const& s = *span_of[static_cast<size_t>(k)];
            c.start = clamp_time(seg_start + ratio * static_cast<double>(s.start));
            c.end = clamp_time(seg_start + ratio * static_cast<double>(s.end));
            c.score = s.score;
        }
        chars.push_back(std::move(c));
    }
    Wav2Vec2AlignedSegment out{.text = text};
    out.words = build_words(text, chars, options.language_has_no_spaces);
    std::optional<double> lo, hi;
    for (auto const& c : chars) {
        if (c.start) lo = lo ? std::min(*lo, *c.start) : *c.start;
        if (c.end) hi = hi ? std::max(*hi, *c.end) : *c.end;
    }
    out.start = lo.value_or(seg_start);
    out.end = hi.value_or(seg_end);
    if (options.with_chars) out.chars = std::move(chars);
    return out;
}

}  // namespace tarnik::alignment
