// The "bert-token-classifier" kind: a BERT encoder (post-norm layers, additive attention mask,
// erf GELU) with a token-classification head, from config.json and weights.safetensors under the
// Hugging Face token-classification names, on platform/tensor.

#include <cmath>
#include <limits>
#include <set>

#include "platform/coreml/manifest_json.h"
#include "platform/coreml/model.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"

namespace platform::coreml {

namespace stdfs = std::filesystem;
namespace pt = platform::tensor;
using pt::Tensor;

namespace {

constexpr char const* kConfigPayload = "config.json";
constexpr char const* kWeightsPayload = "weights.safetensors";
// Bounds far above any BERT there is, so that a hostile config cannot ask for absurd memory.
constexpr int64_t kMaxDimension = 1 << 16;
constexpr int64_t kMaxVocabulary = 1 << 22;
constexpr int64_t kMaxLayers = 256;

struct BertConfig {
    int64_t vocab_size = 0;
    int64_t hidden_size = 0;
    int64_t num_hidden_layers = 0;
    int64_t num_attention_heads = 0;
    int64_t intermediate_size = 0;
    int64_t max_position_embeddings = 0;
    int64_t type_vocab_size = 2;
    double layer_norm_eps = 1e-12;
    std::string hidden_act = "gelu";
    std::optional<int64_t> num_labels;
    std::optional<std::map<std::string, std::string>> id2label;
};

auto const& json_schema(BertConfig const*) {
    using platform::json::field;
    static auto const s =
        platform::json::record<BertConfig>(
            "BertConfig", field("vocab_size", &BertConfig::vocab_size),
            field("hidden_size", &BertConfig::hidden_size),
            field("num_hidden_layers", &BertConfig::num_hidden_layers),
            field("num_attention_heads", &BertConfig::num_attention_heads),
            field("intermediate_size", &BertConfig::intermediate_size),
            field("max_position_embeddings", &BertConfig::max_position_embeddings),
            field("type_vocab_size", &BertConfig::type_vocab_size).or_default(2),
            field("layer_norm_eps", &BertConfig::layer_norm_eps).or_default(1e-12),
            field("hidden_act", &BertConfig::hidden_act).or_default("gelu"),
            field("num_labels", &BertConfig::num_labels), field("id2label", &BertConfig::id2label))
            .without_array_form();
    return s;
}

struct Layer {
    Tensor q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, ln1_w, ln1_b, i_w, i_b, out_w, out_b, ln2_w, ln2_b;
};

struct Weights {
    Tensor word, position, token_type, emb_ln_w, emb_ln_b, cls_w, cls_b;
    std::vector<Layer> layers;
};

Result<BertConfig> read_config(stdfs::path const& file) {
    auto text = TRY(platform::fs::read_file(file, {.max_bytes = platform::fs::kMaxSettingsBytes}));
    auto c =
        TRY(with_context(platform::json::read_text<BertConfig>(text), "Failed to read " + file.string()));
    auto positive = [&](char const* key, int64_t value, int64_t limit) -> Result<void> {
        if (value <= 0 || value > limit)
            return fail("{}: {} is {}, expected 1 to {}", file.string(), key, value, limit);
        return {};
    };
    TRY_VOID(positive("vocab_size", c.vocab_size, kMaxVocabulary));
    TRY_VOID(positive("hidden_size", c.hidden_size, kMaxDimension));
    TRY_VOID(positive("num_hidden_layers", c.num_hidden_layers, kMaxLayers));
    TRY_VOID(positive("num_attention_heads", c.num_attention_heads, kMaxDimension));
    TRY_VOID(positive("intermediate_size", c.intermediate_size, kMaxDimension * 4));
    TRY_VOID(positive("max_position_embeddings", c.max_position_embeddings, kMaxDimension));
    TRY_VOID(positive("type_vocab_size", c.type_vocab_size, kMaxDimension));
    if (c.hidden_size % c.num_attention_heads != 0)
        return fail("{}: hidden_size {} is not a multiple of num_attention_heads {}", file.string(),
                    c.hidden_size, c.num_attention_heads);
    if (c.hidden_act != "gelu")
        return fail("{}: hidden_act \"{}\" is not supported (only \"gelu\")", file.string(), c.hidden_act);
    if (!(c.layer_norm_eps > 0) || !std::isfinite(c.layer_norm_eps))
        return fail("{}: layer_norm_eps must be a positive number", file.string());
    int64_t labels = c.num_labels.value_or(c.id2label ? int64_t(c.id2label->size()) : 0);
    TRY_VOID(positive("num_labels", labels, kMaxDimension));
    c.num_labels = labels;
    return c;
}

class BertRunner final : public Runner {
public:
    BertRunner(BertConfig config, Weights weights, int64_t sequence_length)
        : m_config(std::move(config)), m_weights(std::move(weights)), m_sequence_length(sequence_length) {}

    Result<MultiArrays> predict(MultiArrays const& inputs) override {
        Tensor ids = pt::contiguous(inputs.at("input_ids"));
        Tensor mask = pt::contiguous(inputs.at("attention_mask"));
        Tensor types = pt::contiguous(inputs.at("token_type_ids"));
        TRY_VOID(check_range(ids, m_config.vocab_size, "input_ids"));
        TRY_VOID(check_range(types, m_config.type_vocab_size, "token_type_ids"));
        int64_t S = ids.shape(1), H = m_config.hidden_size, heads = m_config.num_attention_heads,
                D = H / heads;
        Weights const& w = m_weights;
        Tensor positions = pt::arange(S, pt::Dtype::i32);
        Tensor x = pt::embedding(w.word, ids) + pt::embedding(w.position, pt::reshape(positions, {1, S})) +
                   pt::embedding(w.token_type, types);
        x = pt::layer_norm(x, w.emb_ln_w, w.emb_ln_b, m_config.layer_norm_eps);
        // Masked keys get the most negative float added to their scores.
        Tensor additive =
            (1.0 - pt::astype(mask, pt::Dtype::f32)) * double(std::numeric_limits<float>::lowest());
        pt::AttentionMask attention = pt::AttentionMask::from(pt::reshape(additive, {1, 1, 1, S}));
        double scale = 1.0 / std::sqrt(double(D));
        auto split = [&](Tensor const& t) {
            return pt::transpose(pt::reshape(t, {1, S, heads, D}), {0, 2, 1, 3});
        };
        for (Layer const& l : w.layers) {
            Tensor q = split(pt::linear(x, l.q_w, l.q_b));
            Tensor k = split(pt::linear(x, l.k_w, l.k_b));
            Tensor v = split(pt::linear(x, l.v_w, l.v_b));
            Tensor context = pt::scaled_dot_product_attention(q, k, v, scale, attention);
            context = pt::reshape(pt::contiguous(pt::transpose(context, {0, 2, 1, 3})), {1, S, H});
            x = pt::layer_norm(pt::linear(context, l.o_w, l.o_b) + x, l.ln1_w, l.ln1_b,
                               m_config.layer_norm_eps);
            Tensor inner = pt::gelu(pt::linear(x, l.i_w, l.i_b));
            x = pt::layer_norm(pt::linear(inner, l.out_w, l.out_b) + x, l.ln2_w, l.ln2_b,
                               m_config.layer_norm_eps);
        }
        return MultiArrays{{"logits", pt::linear(x, w.cls_w, w.cls_b)}};
    }

private:
    static Result<void> check_range(Tensor const& t, int64_t size, char const* name) {
        int32_t const* p = t.data<int32_t const>();
        for (int64_t i = 0; i < t.size(); ++i)
            if (p[i] < 0 || p[i] >= size)
                return fail("Model input {} holds {} at position {}, outside [0, {})", name, p[i], i, size);
        return {};
    }

    BertConfig m_config;
    Weights m_weights;
    int64_t m_sequence_length = 0;
};

// Takes every expected weight out of the file with its shape checked, widened to f32.
class WeightReader {
public:
    WeightReader(pt::SafetensorsContents const& contents, std::string where)
        : m_contents(contents), m_where(std::move(where)) {}

    Result<Tensor> take(std::string const& name, pt::Shape const& shape) {
        auto it = m_contents.entries.find(name);
        if (it == m_contents.entries.end()) return fail("{}: weight {} is missing", m_where, name);
        std::string const& dtype = it->second.dtype;
        if (dtype != "F32" && dtype != "F16" && dtype != "BF16")
            return fail("{}: weight {} is {}, expected F32, F16 or BF16", m_where, name, dtype);
        if (it->second.shape != shape)
            return fail("{}: weight {} has shape {}, expected {}", m_where, name,
                        pt::shape_string(it->second.shape), pt::shape_string(shape));
        m_used.insert(name);
        Tensor t = TRY(with_context(m_contents.tensor(name), m_where));
        return pt::contiguous(pt::astype(t, pt::Dtype::f32));
    }

    // Every weight of the file must be one the network reads (or one it is known to leave aside).
    Result<void> check_all_used() const {
        for (auto const& [name, entry] : m_contents.entries) {
            if (m_used.contains(name)) continue;
            if (name == "bert.embeddings.position_ids" || name.starts_with("bert.pooler.")) continue;
            return fail("{}: weight {} is not part of a BERT token classifier", m_where, name);
        }
        return {};
    }

private:
    pt::SafetensorsContents const& m_contents;
    std::string m_where;
    std::set<std::string> m_used;
};

Result<Weights> read_weights(stdfs::path const& file, BertConfig const& c) {
    auto contents = TRY(pt::read_safetensors(file));
    WeightReader r(contents, file.string());
    int64_t H = c.hidden_size, I = c.intermediate_size, L = *c.num_labels;
    Weights w;
    w.word = TRY(r.take("bert.embeddings.word_embeddings.weight", {c.vocab_size, H}));
    w.position = TRY(r.take("bert.embeddings.position_embeddings.weight", {c.max_position_embeddings, H}));
    w.token_type = TRY(r.take("bert.embeddings.token_type_embeddings.weight", {c.type_vocab_size, H}));
    w.emb_ln_w = TRY(r.take("bert.embeddings.LayerNorm.weight", {H}));
    w.emb_ln_b = TRY(r.take("bert.embeddings.LayerNorm.bias", {H}));
    for (int64_t n = 0; n < c.num_hidden_layers; ++n) {
        std::string p = fmt::format("bert.encoder.layer.{}.", n);
        Layer l;
        l.q_w = TRY(r.take(p + "attention.self.query.weight", {H, H}));
        l.q_b = TRY(r.take(p + "attention.self.query.bias", {H}));
        l.k_w = TRY(r.take(p + "attention.self.key.weight", {H, H}));
        l.k_b = TRY(r.take(p + "attention.self.key.bias", {H}));
        l.v_w = TRY(r.take(p + "attention.self.value.weight", {H, H}));
        l.v_b = TRY(r.take(p + "attention.self.value.bias", {H}));
        l.o_w = TRY(r.take(p + "attention.output.dense.weight", {H, H}));
        l.o_b = TRY(r.take(p + "attention.output.dense.bias", {H}));
        l.ln1_w = TRY(r.take(p + "attention.output.LayerNorm.weight", {H}));
        l.ln1_b = TRY(r.take(p + "attention.output.LayerNorm.bias", {H}));
        l.i_w = TRY(r.take(p + "intermediate.dense.weight", {I, H}));
        l.i_b = TRY(r.take(p + "intermediate.dense.bias", {I}));
        l.out_w = TRY(r.take(p + "output.dense.weight", {H, I}));
        l.out_b = TRY(r.take(p + "output.dense.bias", {H}));
        l.ln2_w = TRY(r.take(p + "output.LayerNorm.weight", {H}));
        l.ln2_b = TRY(r.take(p + "output.LayerNorm.bias", {H}));
        w.layers.push_back(std::move(l));
    }
    w.cls_w = TRY(r.take("classifier.weight", {L, H}));
    w.cls_b = TRY(r.take("classifier.bias", {L}));
    TRY_VOID(r.check_all_used());
    return w;
}

// The described features must be the three int32 [1, S] inputs and the float32 [1, S, L] logits.
Result<int64_t> check_description(PackageManifest const& m, BertConfig const& c, std::string const& where) {
    int64_t S = 0;
    if (m.inputs.size() != 3)
        return fail("{}: a BERT token classifier has 3 inputs, {} are described", where, m.inputs.size());
    for (char const* name : {"input_ids", "attention_mask", "token_type_ids"}) {
        auto it =
            std::find_if(m.inputs.begin(), m.inputs.end(), [&](auto const& f) { return f.name == name; });
        if (it == m.inputs.end()) return fail("{}: input {} is not described", where, name);
        if (it->dtype != "int32" || it->shape.size() != 2 || it->shape[0] != 1 || it->shape[1] <= 0)
            return fail("{}: input {} must be int32 of shape [1, S]", where, name);
        if (S != 0 && it->shape[1] != S) return fail("{}: the inputs disagree on the sequence length", where);
        S = it->shape[1];
    }
    if (S > c.max_position_embeddings)
        return fail("{}: sequence length {} is beyond max_position_embeddings {}", where, S,
                    c.max_position_embeddings);
    if (m.outputs.size() != 1 || m.outputs[0].name != "logits" || m.outputs[0].dtype != "float32" ||
        m.outputs[0].shape != std::vector<int64_t>{1, S, *c.num_labels})
        return fail("{}: the only output must be logits, float32 of shape [1, {}, {}]", where, S,
                    *c.num_labels);
    return S;
}

}  // namespace

Result<std::unique_ptr<Runner>> open_bert_runner(stdfs::path const& dir, PackageManifest const& manifest) {
    std::string where = dir.string();
    std::vector<std::string> payload = manifest.payload;
    std::sort(payload.begin(), payload.end());
    if (payload != std::vector<std::string>{kConfigPayload, kWeightsPayload})
        return fail("{}: a bert-token-classifier package holds exactly {} and {}", where, kConfigPayload,
                    kWeightsPayload);
    BertConfig config = TRY(read_config(dir / kConfigPayload));
    int64_t S = TRY(check_description(manifest, config, where));
    Weights weights = TRY(read_weights(dir / kWeightsPayload, config));
    return std::make_unique<BertRunner>(std::move(config), std::move(weights), S);
}

}  // namespace platform::coreml
