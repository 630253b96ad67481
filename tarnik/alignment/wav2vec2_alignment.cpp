#include "tarnik/alignment/wav2vec2_alignment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/base/text.h"
#include "platform/tensor/array.h"
#include "platform/tokenizers/unicode.h"
#include "tarnik/alignment/ctc_alignment.h"
#include "tarnik/wav2vec2/frames.h"

namespace tarnik::alignment {

namespace tensor = platform::tensor;
namespace unicode = platform::tokenizers::unicode;
using platform::format_double_with_point;

namespace {

bool is_single_character(std::string_view s) { return unicode::grapheme_clusters(s).size() == 1; }

// The sample index floor/ceil(rate * seconds), limited to [0, n] before any conversion.
int64_t sample_index(double value, int64_t n) {
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(n)) return n;
    return static_cast<int64_t>(value);
}

Wav2Vec2AlignedSegment make_fallback(std::string const& text, double start, double end,
                                     Wav2Vec2AlignmentConfig const& config) {
    Wav2Vec2AlignedSegment f{.text = text, .start = start, .end = end};
    if (config.return_char_alignments()) f.chars.emplace();
    return f;
}

// What every entry works out once per call.
struct Context {
    std::map<std::string, int64_t> dictionary;
    bool no_spaces = false;
    FinalizeOptions finalize;
};

Context make_context(wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer, std::optional<std::string> const& language,
                     Wav2Vec2AlignmentConfig const& config) {
    Context c;
    c.dictionary = make_character_dictionary(tokenizer);
    auto code = normalized_alignment_language_code(language);
    c.no_spaces = code && config.languages_without_spaces().contains(*code);
    c.finalize.blank_id = tokenizer.pad_token_id();
    c.finalize.word_delimiter_id = tokenizer.word_delimiter_token_id();
    c.finalize.language_has_no_spaces = c.no_spaces;
    c.finalize.with_chars = config.return_char_alignments();
    return c;
}

// Copies the slice, pads it with zeros to `count` samples and normalises it into `out`.
void normalized_slice(std::span<float const> waveform, int64_t first, int64_t length, int64_t count,
                      std::span<float> out) {
    std::vector<float> padded(static_cast<size_t>(count), 0.0f);
    std::copy_n(waveform.begin() + first, length, padded.begin());
    wav2vec2::normalize_per_utterance_into(padded, out);
}

void align_padded_batch(std::vector<int64_t> const& batch, std::vector<PreparedAlignmentSegment>& prepared,
                        std::vector<Wav2Vec2AlignedSegment>& results, std::vector<bool>& aligned,
                        std::span<float const> waveform, wav2vec2::CtcNetwork const& model,
                        wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer, Context const& ctx,
                        Wav2Vec2AlignmentConfig const& config) {
    int64_t const B = static_cast<int64_t>(batch.size());
    int64_t max_samples = 0;
    for (int64_t i : batch) max_samples = std::max(max_samples, prepared[static_cast<size_t>(i)].sample_count);
    std::string const& norm = model.config().feat_extract_norm;
    bool const uses_mask = unicode::to_lower(norm) == "layer";
    tensor::Tensor samples = tensor::zeros({B, max_samples}, tensor::Dtype::f32);
    std::optional<tensor::Tensor> mask;
    if (uses_mask) mask = tensor::zeros({B, max_samples}, tensor::Dtype::i32);
    std::vector<int64_t> counts;
    for (int64_t b = 0; b < B; ++b) {
        auto const& p = prepared[static_cast<size_t>(batch[static_cast<size_t>(b)])];
        float* row = samples.data<float>() + b * max_samples;
        normalized_slice(waveform, p.first_sample, p.slice_length, p.sample_count,
                         std::span<float>(row, static_cast<size_t>(p.sample_count)));
        if (mask) std::fill_n(mask->data<int32_t>() + b * max_samples, p.sample_count, 1);
        counts.push_back(p.sample_count);
    }
    config.log_line(fmt::format(
        "padded batch size={} maxSamples={} inputShape=[{}, {}] featExtractNorm={} usesAttentionMask={}", B,
        max_samples, B, max_samples, norm, uses_mask ? "true" : "false"));
    tensor::Tensor logits = tensor::contiguous(tensor::astype(model.logits(samples, mask), tensor::Dtype::f32));
    if (logits.ndim() != 3 || logits.shape(0) != B) return;
    int64_t const T = logits.shape(1), V = logits.shape(2);
    std::vector<int64_t> frames = wav2vec2::feature_output_lengths(counts, model.config(), T);
    for (int64_t b = 0; b < B; ++b) {
        size_t const index = static_cast<size_t>(batch[static_cast<size_t>(b)]);
        int64_t const F = frames[static_cast<size_t>(b)];
        if (F <= 1 || V <= 0) continue;
        std::span<float const> rows(logits.data<float>() + b * T * V, static_cast<size_t>(F * V));
        PreparedAlignmentSegment& p = prepared[index];
        p.cleaned = clean_transcript(p.segment.text, tokenizer, ctx.dictionary, ctx.no_spaces);
        if (auto r = align_utterance(p, rows, F, V, ctx.finalize, config)) {
            results[index] = std::move(*r);
            aligned[index] = true;
        }
        p.cleaned.reset();
    }
}

}  // namespace

std::optional<std::string> normalized_alignment_language_code(std::optional<std::string> const& code) {
    if (!code) return std::nullopt;
    std::string_view trimmed = unicode::trim_whitespaces_and_newlines(*code);
    size_t i = 0;
    while (i < trimmed.size() && (trimmed[i] == '-' || trimmed[i] == '_')) ++i;
    size_t j = i;
    while (j < trimmed.size() && trimmed[j] != '-' && trimmed[j] != '_') ++j;
    if (j == i) return std::nullopt;
    return unicode::to_lower(trimmed.substr(i, j - i));
}

std::map<std::string, int64_t> make_character_dictionary(wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer) {
    std::vector<std::pair<int64_t, std::string const*>> by_id;
    for (auto const& [token, id] : tokenizer.encoder()) by_id.emplace_back(id, &token);
    std::stable_sort(by_id.begin(), by_id.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::map<std::string, int64_t> dict;
    for (auto const& [id, token] : by_id) {
        if (is_single_character(*token)) dict[*token] = id;
        std::string lower = unicode::to_lower(*token);
        if (is_single_character(lower)) dict[lower] = id;
    }
    if (auto d = tokenizer.word_delimiter_token_id(); d && is_single_character(tokenizer.word_delimiter_token()))
        dict[tokenizer.word_delimiter_token()] = *d;
    return dict;
}

CleanedTranscript clean_transcript(std::string const& text, wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer,
                                   std::map<std::string, int64_t> const& dict, bool language_has_no_spaces) {
    CleanedTranscript out;
    std::vector<std::string_view> chars = unicode::grapheme_clusters(text);
    size_t first = 0, last = chars.size();
    while (first < last && is_white_space_character(chars[first])) ++first;
    while (last > first && is_white_space_character(chars[last - 1])) --last;
    std::optional<std::string> delimiter;
    if (is_single_character(tokenizer.word_delimiter_token())) delimiter = tokenizer.word_delimiter_token();
    auto append = [&](std::string c, int64_t id, size_t p) {
        out.clean_chars.push_back(std::move(c));
        out.tokens.push_back(id);
        out.original_indices.push_back(static_cast<int64_t>(p));
    };
    for (size_t p = first; p < last; ++p) {
        std::string_view c = chars[p];
        if (!language_has_no_spaces && c == " ") {
            auto it = delimiter ? dict.find(*delimiter) : dict.end();
            if (it != dict.end()) append(*delimiter, it->second, p);
            else append("*", -1, p);
            continue;
        }
        std::string lower = unicode::to_lower(c);
        if (auto it = dict.find(lower); it != dict.end() && is_single_character(lower)) append(lower, it->second, p);
        else if (auto it2 = dict.find(std::string(c)); it2 != dict.end()) append(std::string(c), it2->second, p);
        else append("*", -1, p);
    }
    return out;
}

std::vector<std::vector<int64_t>> make_batch_groups(std::span<int64_t const> ready, int64_t batch_size) {
    std::vector<std::vector<int64_t>> groups;
    size_t const size = static_cast<size_t>(std::max<int64_t>(batch_size, 1));
    for (size_t i = 0; i < ready.size(); i += size)
        groups.emplace_back(ready.begin() + i, ready.begin() + std::min(ready.size(), i + size));
    return groups;
}

AlignmentResult align_segments(std::span<Wav2Vec2AlignmentInputSegment const> segments,
                               std::span<float const> waveform, wav2vec2::CtcNetwork const& model,
                               wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer, double sample_rate,
                               std::optional<std::string> const& language_code,
                               Wav2Vec2AlignmentConfig const& config) {
    AlignmentResult result;
    if (segments.empty()) return result;
    Context const ctx = make_context(tokenizer, language_code, config);
    int64_t const N = static_cast<int64_t>(waveform.size());
    double const duration = static_cast<double>(N) / sample_rate;

    std::vector<PreparedAlignmentSegment> prepared;
    prepared.reserve(segments.size());
    for (auto const& segment : segments) {
        PreparedAlignmentSegment p{.segment = segment};
        p.seg_start = segment.start > 0 ? segment.start : 0.0;
        p.seg_end = std::max(std::min(duration, segment.end), p.seg_start);
        if (!std::isfinite(p.seg_start) || !std::isfinite(p.seg_end)) p.seg_start = p.seg_end = 0;
        p.fallback = make_fallback(segment.text, p.seg_start, p.seg_end, config);
        if (!segment.text.empty()) {
            config.log_line(fmt::format("segment text='{}' start={} end={}", segment.text,
                                        format_double_with_point(p.seg_start), format_double_with_point(p.seg_end)));
            CleanedTranscript cleaned = clean_transcript(segment.text, tokenizer, ctx.dictionary, ctx.no_spaces);
            if (!cleaned.empty()) {
                int64_t first = sample_index(std::floor(sample_rate * p.seg_start), N);
                int64_t last = std::max(sample_index(std::ceil(sample_rate * p.seg_end), N), first + 1);
                int64_t n = std::min(last, N) - first;
                config.log_line(fmt::format("slice samples [{}, {}) length={} dtype=float32", first, last,
                                            std::max<int64_t>(n, 0)));
                // A segment that starts at or after the audio's end has no speech to align to.
                if (n > 0) {
                    p.first_sample = first;
                    p.slice_length = n;
                    p.sample_count = std::max(n, config.min_samples());
                    config.log_line(fmt::format("normalized dtype=float32 length={}", p.sample_count));
                }
            }
        }
        prepared.push_back(std::move(p));
    }

    result.segments.reserve(prepared.size());
    for (auto const& p : prepared) result.segments.push_back(p.fallback);
    std::vector<bool> aligned(prepared.size(), false);
    std::vector<int64_t> ready;
    for (size_t i = 0; i < prepared.size(); ++i)
        if (prepared[i].ready()) ready.push_back(static_cast<int64_t>(i));
    bool const masked = unicode::to_lower(model.config().feat_extract_norm) == "layer";
    for (auto const& group : make_batch_groups(ready, masked ? config.batch_size() : 1))
        align_padded_batch(group, prepared, result.segments, aligned, waveform, model, tokenizer, ctx, config);
    result.fallbacks = static_cast<int64_t>(std::count(aligned.begin(), aligned.end(), false));
    return result;
}

platform::Result<AlignmentResult> align_text(std::string const& text, std::span<float const> waveform,
                                             wav2vec2::CtcNetwork const& model,
                                             wav2vec2::Wav2Vec2CTCTokenizer const& tokenizer, double sample_rate,
                                             std::optional<std::string> const& language_code,
                                             Wav2Vec2AlignmentConfig const& config) {
    Context ctx = make_context(tokenizer, language_code, config);
    int64_t const N = static_cast<int64_t>(waveform.size());
    double const duration = static_cast<double>(N) / sample_rate;
    double const seg_end = duration > 0 ? duration : 0.0;
    PreparedAlignmentSegment p{.segment = {.start = 0, .end = duration, .text = text}, .seg_start = 0, .seg_end = seg_end};
    p.fallback = make_fallback(text, 0, seg_end, config);
    AlignmentResult fell_back{.segments = {p.fallback}, .fallbacks = 1};
    if (text.empty() || N == 0) return fell_back;
    CleanedTranscript cleaned = clean_transcript(text, tokenizer, ctx.dictionary, ctx.no_spaces);
    if (cleaned.empty()) return fell_back;

    config.log_line(fmt::format("segment text='{}' start=0.0 end={}", text, format_double_with_point(seg_end)));
    int64_t const last = std::max<int64_t>(sample_index(std::ceil(sample_rate * seg_end), N), 1);
    config.log_line(fmt::format("slice samples [0, {}) length={} dtype=float32", last, last));
    int64_t const n = std::max(last, config.min_samples());
    // The trellis is refused before the network runs: its size is known from the sample count.
    int64_t const expected_frames = wav2vec2::feature_output_length(n, model.config());
    int64_t const J = static_cast<int64_t>(trellis_tokens(cleaned, expected_frames, ctx.finalize.word_delimiter_id).size());
    if (expected_frames * J > kMaxTrellisCells)
        return platform::fail("Transcript too long to align in one piece: {} frames x {} characters exceeds {} cells",
                              expected_frames, J, kMaxTrellisCells);
    tensor::Tensor samples = tensor::zeros({1, n}, tensor::Dtype::f32);
    normalized_slice(waveform, 0, last, n, std::span<float>(samples.data<float>(), static_cast<size_t>(n)));
    config.log_line(fmt::format("normalized dtype=float32 length={}", n));
    tensor::Tensor logits = tensor::contiguous(tensor::astype(model.logits(samples, std::nullopt), tensor::Dtype::f32));
    config.log_line(fmt::format("logits shape={} dtype=float32", tensor::shape_string(logits.shape())));
    if (logits.ndim() != 3 || logits.shape(1) < 2 || logits.shape(2) < 1) return fell_back;
    int64_t const T = logits.shape(1), V = logits.shape(2);

    p.cleaned = std::move(cleaned);
    p.first_sample = 0;
    p.slice_length = last;
    p.sample_count = n;
    ctx.finalize.with_chars = true;
    auto aligned = align_utterance(p, std::span<float const>(logits.data<float>(), static_cast<size_t>(T * V)), T, V,
                                   ctx.finalize, config);
    if (!aligned) return fell_back;
    Wav2Vec2AlignedSegment const& base = *aligned;
    std::vector<Wav2Vec2AlignedChar> chars = *base.chars;
    std::vector<Wav2Vec2AlignedSegment> sentences =
        merge_sentence_subsegments(split_into_sentence_subsegments(base, chars, ctx.no_spaces), ctx.no_spaces);
    if (!config.return_char_alignments())
        for (auto& s : sentences) s.chars.reset();
    return AlignmentResult{.segments = std::move(sentences), .fallbacks = 0};
}

}  // namespace tarnik::alignment
