#include "tarnik/whisper/word_alignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/tokenizers/unicode.h"

namespace tarnik::whisper::word_alignment {

namespace uni = platform::tokenizers::unicode;

namespace {

// The reflected index without a loop: reflection about both ends repeats every 2 (L - 1).
int64_t reflect(int64_t i, int64_t length) {
    if (length == 1) return 0;
    int64_t period = 2 * (length - 1);
    i %= period;
    if (i < 0) i += period;
    return i < length ? i : period - i;
}

bool contains_char(std::string_view set, std::string_view ch) {
    for (size_t i = 0; i < set.size();) {
        size_t start = i;
        uni::next_code_point(set, i);
        if (set.substr(start, i - start) == ch) return true;
    }
    return false;
}

std::string_view first_char(std::string_view s) {
    if (s.empty()) return s;
    size_t i = 0;
    uni::next_code_point(s, i);
    return s.substr(0, i);
}

std::string_view trim_spaces_tabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

void medianFilter(std::vector<float>& data, int64_t heads, int64_t tokens, int64_t frames, int width) {
    if (width <= 1 || frames < 1) return;
    int64_t const half = width / 2;
    std::vector<float> window(static_cast<size_t>(width));
    std::vector<float> row(static_cast<size_t>(frames));
    for (int64_t r = 0; r < heads * tokens; ++r) {
        float* line = data.data() + r * frames;
        std::copy(line, line + frames, row.begin());
        for (int64_t f = 0; f < frames; ++f) {
            for (int64_t k = -half; k <= half; ++k) window[size_t(k + half)] = row[size_t(reflect(f + k, frames))];
            std::nth_element(window.begin(), window.begin() + half, window.end());
            line[f] = window[size_t(half)];
        }
    }
}

std::pair<std::vector<int64_t>, std::vector<int64_t>> dtw(std::vector<float> const& x, int64_t rows, int64_t cols) {
    float const inf = std::numeric_limits<float>::infinity();
    int64_t const w = cols + 1;
    std::vector<float> cost(size_t((rows + 1) * w), inf);
    std::vector<int8_t> trace(size_t((rows + 1) * w), -1);
    cost[0] = 0;
    for (int64_t c = 1; c <= cols; ++c) {
        for (int64_t r = 1; r <= rows; ++r) {
            float c0 = cost[size_t((r - 1) * w + c - 1)];
            float c1 = cost[size_t((r - 1) * w + c)];
            float c2 = cost[size_t(r * w + c - 1)];
            float taken;
            int8_t t;
            if (c1 < c0 && c1 < c2) {
                taken = c1;
                t = 1;
            } else if (c2 < c0 && c2 < c1) {
                taken = c2;
                t = 2;
            } else {
                taken = c0;
                t = 0;
            }
            cost[size_t(r * w + c)] = taken + x[size_t((r - 1) * cols + c - 1)];
            trace[size_t(r * w + c)] = t;
        }
    }
    for (int64_t c = 1; c <= cols; ++c) trace[size_t(c)] = 2;
    for (int64_t r = 0; r <= rows; ++r) trace[size_t(r * w)] = 1;
    std::vector<int64_t> text, time;
    int64_t r = rows, c = cols;
    while (r > 0 || c > 0) {
        text.push_back(r - 1);
        time.push_back(c - 1);
        int8_t t = trace[size_t(r * w + c)];
        if (t == 0) {
            --r;
            --c;
        } else if (t == 1) {
            --r;
        } else if (t == 2) {
            --c;
        } else {
            break;
        }
    }
    std::reverse(text.begin(), text.end());
    std::reverse(time.begin(), time.end());
    return {std::move(text), std::move(time)};
}

void mergePunctuations(std::vector<WhisperWordTiming>& a, std::string_view prepend, std::string_view append) {
    if (a.size() < 2) return;
    int64_t i = int64_t(a.size()) - 2, j = int64_t(a.size()) - 1;
    while (i >= 0) {
        auto& prev = a[size_t(i)];
        auto& next = a[size_t(j)];
        std::string_view trimmed = trim_spaces_tabs(prev.word);
        if (!prev.word.empty() && prev.word[0] == ' ' && !trimmed.empty() && contains_char(prepend, first_char(trimmed))) {
            next.word = prev.word + next.word;
            next.tokens.insert(next.tokens.begin(), prev.tokens.begin(), prev.tokens.end());
            prev.word.clear();
            prev.tokens.clear();
        } else {
            j = i;
        }
        --i;
    }
    size_t pi = 0, nj = 1;
    while (nj < a.size()) {
        auto& prev = a[pi];
        auto& next = a[nj];
        bool ends_with_space = !prev.word.empty() && prev.word.back() == ' ';
        if (!ends_with_space && !next.word.empty() && first_char(next.word).size() == next.word.size() &&
            contains_char(append, next.word)) {
            prev.word += next.word;
            prev.tokens.insert(prev.tokens.end(), next.tokens.begin(), next.tokens.end());
            next.word.clear();
            next.tokens.clear();
        } else {
            pi = nj;
        }
        ++nj;
    }
}

std::vector<WhisperWordTiming> findAlignment(WhisperModel const& model, WhisperTokenizer const& tok,
                                             std::vector<int64_t> const& text, pt::Tensor const& mel,
                                             pt::Tensor const& audioFeatures, int64_t numFrames, int medfiltWidth,
                                             float qkScale) {
    if (text.empty()) return {};
    std::vector<int32_t> seq;
    for (int64_t id : tok.sotSequence) seq.push_back(int32_t(id));
    int64_t const s = int64_t(seq.size());
    seq.push_back(int32_t(tok.noTimestamps));
    for (int64_t id : text) seq.push_back(int32_t(id));
    seq.push_back(int32_t(tok.eot));
    int64_t const length = int64_t(seq.size());
    int64_t const n = int64_t(text.size());
    if (length > model.dims().nTextCtx) return {};
    pt::Tensor features = audioFeatures.valid() ? audioFeatures : model.encode(mel);
    auto [logits, qks] = model.forwardWithCrossQK(pt::from_vector(seq, {1, length}), features);

    int64_t const eot = std::min(tok.eot, model.dims().nVocab);
    pt::Tensor rows = pt::slice(pt::slice(pt::squeeze(logits, 0), 0, s, s + n), 1, 0, eot);
    std::vector<float> probs = pt::softmax(rows, -1, true).to_vector<float>();
    std::vector<float> token_probs(size_t(n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        int64_t id = text[size_t(i)];
        if (id >= 0 && id < eot) token_probs[size_t(i)] = probs[size_t(i * eot + id)];
    }

    std::vector<pt::Tensor> heads;
    for (auto [layer, head] : model.alignmentHeads()) {
        if (layer < 0 || layer >= int64_t(qks.size())) continue;
        pt::Tensor const& q = qks[size_t(layer)];
        if (head < 0 || head >= q.shape(1)) continue;
        heads.push_back(pt::slice(pt::slice(q, 0, 0, 1), 1, head, head + 1));  // [1, 1, T, S]
    }
    if (heads.empty()) return {};
    pt::Tensor w = pt::reshape(pt::concatenate(heads, 1), {int64_t(heads.size()), length, qks[0].shape(3)});
    // Half the window's mel frames are encoder frames with audio in them; later frames are padding.
    int64_t cap = numFrames < 4 ? 1 : numFrames / 2;
    cap = std::min(cap, w.shape(2));
    w = pt::slice(w, 2, 0, cap);
    w = pt::softmax(w * double(qkScale), -1, true);
    pt::Tensor mean = pt::mean(w, -2, true);
    pt::Tensor var = pt::mean(pt::square(w - mean), -2, true);
    w = (w - mean) / pt::sqrt(var + 1e-9);
    int64_t const nh = int64_t(heads.size());
    std::vector<float> data = pt::contiguous(pt::astype(w, pt::Dtype::f32)).to_vector<float>();
    medianFilter(data, nh, length, cap, medfiltWidth);
    // Mean over heads of rows s ... s + n.
    int64_t const kept = n + 1;
    std::vector<float> cost(size_t(kept * cap), 0.0f);
    for (int64_t h = 0; h < nh; ++h)
        for (int64_t r = 0; r < kept; ++r)
            for (int64_t f = 0; f < cap; ++f)
                cost[size_t(r * cap + f)] -= data[size_t((h * length + s + r) * cap + f)] / float(nh);
    auto [text_idx, time_idx] = dtw(cost, kept, cap);

    std::vector<int64_t> with_eot = text;
    with_eot.push_back(tok.eot);
    auto [words, word_tokens] = tok.splitToWordTokens(with_eot);
    if (words.size() < 2) return {};
    std::vector<int64_t> boundaries{0};
    for (size_t i = 0; i + 1 < word_tokens.size(); ++i) boundaries.push_back(boundaries.back() + int64_t(word_tokens[i].size()));
    std::vector<double> jump_times;
    for (size_t k = 0; k < text_idx.size(); ++k)
        if (k == 0 || text_idx[k] != text_idx[k - 1]) jump_times.push_back(double(time_idx[k]) / 50.0);
    if (int64_t(jump_times.size()) <= boundaries.back()) return {};
    std::vector<WhisperWordTiming> out;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        int64_t b0 = boundaries[i], b1 = boundaries[i + 1];
        double sum = 0;
        for (int64_t k = b0; k < b1 && k < n; ++k) sum += token_probs[size_t(k)];
        float p = b1 > b0 ? float(sum / double(b1 - b0)) : 0.0f;
        out.push_back({words[i], word_tokens[i], jump_times[size_t(b0)], jump_times[size_t(b1)], p});
    }
    return out;
}

void applyTimings(std::vector<SegmentBuilder>& segments, std::vector<WhisperWordTiming> timings, int64_t eot,
                  std::string_view prepend, std::string_view append, double timeOffset, double lastSpeech) {
    std::vector<double> durations;
    for (auto const& t : timings)
        if (t.end - t.start > 0) durations.push_back(t.end - t.start);
    std::sort(durations.begin(), durations.end());
    double median = 0;
    if (!durations.empty()) {
        size_t m = durations.size() / 2;
        median = durations.size() % 2 ? durations[m] : (durations[m - 1] + durations[m]) / 2.0;
    }
    median = std::min(median, 0.7);
    double const max_duration = 2 * median;
    mergePunctuations(timings, prepend, append);

    size_t ti = 0;
    for (auto& seg : segments) {
        int64_t text_count = 0;
        for (int64_t id : seg.tokens)
            if (id < eot) ++text_count;
        int64_t saved = 0;
        std::vector<WhisperWord> words;
        while (ti < timings.size() && saved < text_count) {
            auto const& t = timings[ti++];
            if (!t.word.empty()) words.push_back({t.word, timeOffset + t.start, timeOffset + t.end, double(t.probability)});
            saved += int64_t(t.tokens.size());
        }
        if (words.empty()) continue;
        if (median <= 0) {
            seg.start = words.front().start;
            seg.end = words.back().end;
            seg.words = std::move(words);
            continue;
        }
        auto& first = words.front();
        double first_len = first.end - first.start;
        bool long_pair = words.size() >= 2 && words[1].end - first.start > 2 * max_duration;
        if (first.end - lastSpeech > 4 * median && (first_len > max_duration || long_pair)) {
            if (words.size() >= 2 && words[1].end - words[1].start > max_duration) {
                double boundary = std::max(words[1].end * 0.5, words[1].end - max_duration);
                first.end = boundary;
                words[1].start = boundary;
            }
            first.start = std::max(0.0, first.end - max_duration);
        }
        if (seg.start < first.end && seg.start - 0.5 > first.start)
            first.start = std::max(0.0, std::min(first.end - median, seg.start));
        else
            seg.start = first.start;
        auto& last = words.back();
        if (seg.end > last.start && seg.end + 0.5 < last.end)
            last.end = std::max(last.start + median, seg.end);
        else
            seg.end = last.end;
        lastSpeech = seg.end;
        seg.words = std::move(words);
    }
}

void addWordTimestamps(std::vector<SegmentBuilder>& segments, WhisperModel const& model, WhisperTokenizer const& tok,
                       pt::Tensor const& mel, pt::Tensor const& audioFeatures, int64_t numFrames,
                       std::string_view prepend, std::string_view append, double timeOffset, double lastSpeech) {
    if (segments.empty()) return;
    std::vector<int64_t> text;
    for (auto const& seg : segments)
        for (int64_t id : seg.tokens)
            if (id < tok.eot) text.push_back(id);
    auto timings = findAlignment(model, tok, text, mel, audioFeatures, numFrames, 7, 1.0f);
    applyTimings(segments, std::move(timings), tok.eot, prepend, append, timeOffset, lastSpeech);
}

}  // namespace tarnik::whisper::word_alignment
