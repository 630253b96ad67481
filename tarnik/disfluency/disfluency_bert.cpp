#include "tarnik/disfluency/disfluency_bert.h"

#include <cmath>
#include <limits>

#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/tensor/ops.h"
#include "platform/tokenizers/unicode.h"
#include "tarnik/coreml_cache/coreml_cache.h"

namespace tarnik::disfluency {

namespace stdfs = std::filesystem;
namespace pt = platform::tensor;
namespace unicode = platform::tokenizers::unicode;
using platform::fail;
using platform::Result;

namespace DisfluencyBert {

std::string baseLabel(std::string_view label) {
    if (label.starts_with("B-") || label.starts_with("I-")) return std::string(label.substr(2));
    return std::string(label);
}

namespace {

// Every run of white space (regex "\s+", the White_Space property) as one space.
std::string collapse_white_space(std::string_view s) {
    std::string out;
    bool in_space = false;
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        char32_t cp = unicode::next_code_point(s, i);
        if (unicode::is_whitespace(cp)) {
            if (!in_space) out += ' ';
            in_space = true;
            continue;
        }
        in_space = false;
        out.append(s.substr(start, i - start));
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    for (size_t at = 0;;) {
        size_t next = s.find(from, at);
        if (next == std::string::npos) {
            out.append(s, at);
            return out;
        }
        out.append(s, at, next - at);
        out += to;
        at = next + from.size();
    }
}

}  // namespace

std::string normalizeInput(std::string_view text) {
    std::string s = replace_all(std::string(text), "\xe2\x80\x99", "'");  // U+2019
    s = replace_all(std::move(s), "\xe2\x80\x98", "'");                   // U+2018
    std::string kept;
    for (std::string_view cluster : unicode::grapheme_clusters(s)) {
        size_t i = 0;
        char32_t first = unicode::next_code_point(cluster, i);
        bool keep = unicode::is_letter(first) || unicode::is_number(first) || unicode::is_whitespace(first) ||
                    cluster == "'" || cluster == "." || cluster == "?";
        if (keep)
            kept.append(cluster);
        else
            kept += ' ';
    }
    std::string out = collapse_white_space(kept);
    out = replace_all(std::move(out), ".", " . ");
    out = replace_all(std::move(out), "?", " ? ");
    out = collapse_white_space(out);
    return std::string(platform::trim(out));
}

std::vector<std::string> normalizedWords(std::string_view text) {
    std::string normalized = normalizeInput(text);
    std::vector<std::string> words;
    for (size_t at = 0; at <= normalized.size();) {
        size_t next = normalized.find(' ', at);
        if (next == std::string::npos) next = normalized.size();
        if (next > at) words.push_back(normalized.substr(at, next - at));
        at = next + 1;
    }
    return words;
}

}  // namespace DisfluencyBert

namespace {

struct ModelConfig {
    std::map<std::string, std::string> id2label;
    std::optional<int64_t> pad_token_id;
};

auto const& json_schema(ModelConfig const*) {
    using platform::json::field;
    static auto const s =
        platform::json::record<ModelConfig>("ModelConfig", field("id2label", &ModelConfig::id2label),
                                            field("pad_token_id", &ModelConfig::pad_token_id))
            .without_array_form();
    return s;
}

// A decimal integer: an optional sign, then digits only.
std::optional<int64_t> parse_label_id(std::string_view key) {
    size_t i = 0;
    bool negative = false;
    if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
    if (i == key.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
        int digit = key[i] - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

struct WordEncoding {
    std::string text;
    std::vector<uint32_t> tokenIds;
    int64_t tokenStart = 0;
    int64_t tokenEnd = 0;
};

constexpr char const* kCodeOneMessage = "Model input_ids must be a rank-2 MLMultiArray.";

}  // namespace

Result<DisfluencyBertPipeline> DisfluencyBertPipeline::open(
    stdfs::path const& modelDirectory, std::optional<stdfs::path> const& coreMLPackageURL) {
    DisfluencyBertPipeline p;
    p.m_modelDirectory = modelDirectory;
    p.m_coreMLPackageURL = coreMLPackageURL.value_or(modelDirectory / kPackageName);
    p.m_model = TRY(coreml_cache::CoreMLCompiledModelCache::loadCompiledModel(
        p.m_coreMLPackageURL, modelDirectory, "DisfluencyTagger",
        platform::coreml::ModelConfiguration{.computeUnits = platform::coreml::ComputeUnits::all}));
    auto const* ids = p.m_model->description().input("input_ids");
    if (ids == nullptr || ids->shape.size() != 2) return fail("{}", kCodeOneMessage);
    // A flexible length cannot be padded to; such a model is as unusable as a wrong rank.
    if (ids->shape[1] <= 0) return fail("{}", kCodeOneMessage);
    p.m_sequenceLength = ids->shape[1];

    p.m_tokenizer = std::make_shared<platform::tokenizers::Tokenizer>(
        TRY(platform::tokenizers::Tokenizer::from_model_dir(modelDirectory, true)));

    stdfs::path config_path = modelDirectory / "config.json";
    auto text = TRY(platform::fs::read_file(config_path, {.max_bytes = platform::fs::kMaxDocumentBytes}));
    auto config = TRY(platform::json::read_text<ModelConfig>(text));
    std::map<int64_t, std::string> keys;  // the key text that named each id, for the duplicate message
    for (auto const& [key, name] : config.id2label) {
        auto id = parse_label_id(key);
        if (!id) continue;
        if (auto seen = keys.find(*id); seen != keys.end())
            return fail("{}: id2label keys \"{}\" and \"{}\" both name label id {}", config_path.string(),
                        seen->second, key, *id);
        keys[*id] = key;
        p.m_labels[*id] = name;
    }
    p.m_padTokenId = config.pad_token_id.value_or(0);
    if (p.m_padTokenId < std::numeric_limits<int32_t>::min() ||
        p.m_padTokenId > std::numeric_limits<int32_t>::max())
        return fail("{}: pad_token_id {} does not fit a 32-bit model input", config_path.string(),
                    p.m_padTokenId);
    return p;
}

Result<DisfluencyBert::SentencePrediction> DisfluencyBertPipeline::predict(std::string_view text) const {
    DisfluencyBert::SentencePrediction out;
    out.originalText = std::string(text);
    out.normalizedText = DisfluencyBert::normalizeInput(text);
    out.sequenceLength = m_sequenceLength;

    std::vector<WordEncoding> words;
    int64_t position = 1;  // after "[CLS]"
    for (auto& word : DisfluencyBert::normalizedWords(text)) {
        auto tokenIds = m_tokenizer->encode(word, false);
        if (tokenIds.empty()) continue;
        int64_t count = int64_t(tokenIds.size());
        words.push_back({std::move(word), std::move(tokenIds), position, position + count - 1});
        position += count;
    }
    auto cls = m_tokenizer->token_to_id("[CLS]");
    auto sep = m_tokenizer->token_to_id("[SEP]");
    if (!cls || !sep) return fail("Tokenizer is missing [CLS]/[SEP] ids.");
    std::vector<uint32_t> sequence{*cls};
    for (auto const& w : words) sequence.insert(sequence.end(), w.tokenIds.begin(), w.tokenIds.end());
    sequence.push_back(*sep);

    int64_t S = m_sequenceLength;
    int64_t active = std::min<int64_t>(int64_t(sequence.size()), S);
    out.activeTokenCount = active;
    out.truncated = int64_t(sequence.size()) > S;
    auto const length = static_cast<size_t>(S);
    std::vector<int32_t> input_ids(length, int32_t(m_padTokenId)), mask(length, 0), types(length, 0);
    for (int64_t i = 0; i < active; ++i) {
        uint32_t id = sequence[size_t(i)];
        if (id > uint32_t(std::numeric_limits<int32_t>::max()))
            return fail("Token id {} at position {} does not fit a 32-bit model input", id, i);
        input_ids[size_t(i)] = int32_t(id);
        mask[size_t(i)] = 1;
    }
    auto outputs = TRY(m_model->predict({{"input_ids", pt::from_vector<int32_t>(input_ids, {1, S})},
                                         {"attention_mask", pt::from_vector<int32_t>(mask, {1, S})},
                                         {"token_type_ids", pt::from_vector<int32_t>(types, {1, S})}}));
    auto found = outputs.find("logits");
    if (found == outputs.end() || !found->second.valid()) return fail("Model output did not contain logits.");
    pt::Tensor const& logits_tensor = found->second;
    int64_t label_count = logits_tensor.ndim() >= 3 ? logits_tensor.shape(2) : int64_t(m_labels.size());
    // Logits are read at [0, i, j]: the array must reach every active token and label.
    bool large_enough = logits_tensor.ndim() >= 3
                            ? logits_tensor.shape(0) >= 1 && logits_tensor.shape(1) >= active
                            : logits_tensor.size() >= active * label_count;
    if (!large_enough)
        return fail("Model output logits has shape {}, smaller than [1, {}, {}]",
                    pt::shape_string(logits_tensor.shape()), active, label_count);
    pt::Tensor flat = pt::contiguous(pt::astype(logits_tensor, pt::Dtype::f32));
    std::vector<float> logits = flat.to_vector<float>();
    // Element [0, i, j] of a contiguous array of rank 3 or more; of a smaller one, the i-th row of
    // label_count values.
    int64_t token_stride = flat.ndim() >= 3 ? flat.strides()[1] : label_count;
    int64_t label_stride = flat.ndim() >= 3 ? flat.strides()[2] : 1;
    for (int64_t i = 0; i < active; ++i) {
        DisfluencyBert::TokenPrediction t;
        t.index = i;
        t.token = m_tokenizer->id_to_token(sequence[size_t(i)]).value_or("<unk>");
        t.isSpecialToken = t.token == "[CLS]" || t.token == "[SEP]" || t.token == "[PAD]";
        int64_t label_id = 0;
        double best = 0;
        if (label_count > 0) {
            // Softmax in double: subtract the largest logit, exponentiate, normalise.
            std::vector<double> values(static_cast<size_t>(label_count));
            double largest = -std::numeric_limits<double>::infinity();
            for (int64_t j = 0; j < label_count; ++j) {
                values[size_t(j)] = double(logits[size_t(i * token_stride + j * label_stride)]);
                if (values[size_t(j)] > largest) largest = values[size_t(j)];
            }
            double sum = 0;
            for (auto& v : values) sum += (v = std::exp(v - largest));
            for (auto& v : values) v = sum > 0 ? v / sum : 0.0;
            best = values[0];
            for (int64_t j = 1; j < label_count; ++j)
                if (values[size_t(j)] > best) {
                    best = values[size_t(j)];
                    label_id = j;
                }
        }
        t.labelId = label_id;
        t.score = best;
        auto name = m_labels.find(label_id);
        t.label = name != m_labels.end() ? name->second : fmt::format("LABEL_{}", label_id);
        out.tokens.push_back(std::move(t));
    }

    for (auto const& w : words) {
        if (w.tokenStart >= active) break;
        int64_t end = std::min(w.tokenEnd, active - 1);
        double sum = 0;
        for (int64_t i = w.tokenStart; i <= end; ++i) sum += out.tokens[size_t(i)].score;
        auto const& first = out.tokens[size_t(w.tokenStart)];
        DisfluencyBert::WordPrediction word{.index = int64_t(out.words.size()),
                                            .text = w.text,
                                            .label = first.label,
                                            .labelId = first.labelId,
                                            .score = sum / double(end - w.tokenStart + 1),
                                            .tokenStart = w.tokenStart,
                                            .tokenEnd = end};
        out.words.push_back(std::move(word));
    }
    return out;
}

}  // namespace tarnik::disfluency
