#include "tarnik/wav2vec2/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <climits>
#include <cmath>

#include "platform/fs/fs.h"

namespace tarnik::wav2vec2 {

using nlohmann::json;
using platform::fail;
using platform::Result;

namespace {

// A JSON number as a 64-bit integer, cut toward zero; nullopt for another type; an error when it
// does not fit.
Result<std::optional<int64_t>> integer_of(json const& v, std::string_view key) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return fail("{} {} does not fit a 64-bit integer", key, u);
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        // 2^63 itself is out of range; every double below it in magnitude converts exactly.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            return fail("{} {} does not fit a 64-bit integer", key, v.get<double>());
        return static_cast<int64_t>(d);
    }
    return std::optional<int64_t>{};
}

class Reader {
public:
    explicit Reader(json const& object) : m_object(object) {}

    json const* find(char const* key) const {
        auto it = m_object.find(key);
        return it == m_object.end() || it->is_null() ? nullptr : &*it;
    }
    void string(char const* key, std::string& out) const {
        if (auto* v = find(key); v && v->is_string()) out = v->get<std::string>();
    }
    void boolean(char const* key, bool& out) const {
        if (auto* v = find(key); v && v->is_boolean()) out = v->get<bool>();
    }
    void real(char const* key, float& out) const {
        if (auto* v = find(key); v && v->is_number()) out = static_cast<float>(v->get<double>());
    }
    Result<bool> integer(char const* key, int64_t& out) const {
        auto* v = find(key);
        if (!v) return false;
        auto n = TRY(integer_of(*v, key));
        if (n) out = *n;
        return n.has_value();
    }
    Result<void> integer_list(char const* key, std::vector<int64_t>& out) const {
        auto* v = find(key);
        if (!v || !v->is_array()) return {};
        std::vector<int64_t> list;
        for (json const& e : *v) {
            if (!e.is_number()) return {};
            list.push_back(*TRY(integer_of(e, key)));
        }
        out = std::move(list);
        return {};
    }

private:
    json const& m_object;
};

}  // namespace

Result<Wav2Vec2Config> Wav2Vec2Config::from(json const& object) {
    Wav2Vec2Config c;
    if (!object.is_object()) return c;
    Reader r(object);
    r.string("model_type", c.model_type);
    TRY(r.integer("vocab_size", c.vocab_size));
    TRY(r.integer("hidden_size", c.hidden_size));
    TRY(r.integer("num_hidden_layers", c.num_hidden_layers));
    TRY(r.integer("num_attention_heads", c.num_attention_heads));
    TRY(r.integer("intermediate_size", c.intermediate_size));
    r.string("hidden_act", c.hidden_act);
    r.real("hidden_dropout", c.hidden_dropout);
    r.real("activation_dropout", c.activation_dropout);
    r.real("attention_dropout", c.attention_dropout);
    r.real("final_dropout", c.final_dropout);
    r.real("feat_proj_dropout", c.feat_proj_dropout);
    r.real("feat_quantizer_dropout", c.feat_quantizer_dropout);
    r.real("layerdrop", c.layerdrop);
    r.real("initializer_range", c.initializer_range);
    r.real("layer_norm_eps", c.layer_norm_eps);
    r.string("feat_extract_norm", c.feat_extract_norm);
    r.string("feat_extract_activation", c.feat_extract_activation);
    TRY_VOID(r.integer_list("conv_dim", c.conv_dim));
    TRY_VOID(r.integer_list("conv_stride", c.conv_stride));
    TRY_VOID(r.integer_list("conv_kernel", c.conv_kernel));
    r.boolean("conv_bias", c.conv_bias);
    TRY(r.integer("num_conv_pos_embeddings", c.num_conv_pos_embeddings));
    TRY(r.integer("num_conv_pos_embedding_groups", c.num_conv_pos_embedding_groups));
    r.boolean("do_stable_layer_norm", c.do_stable_layer_norm);
    r.boolean("apply_spec_augment", c.apply_spec_augment);
    r.real("mask_time_prob", c.mask_time_prob);
    TRY(r.integer("mask_time_length", c.mask_time_length));
    TRY(r.integer("mask_time_min_masks", c.mask_time_min_masks));
    r.real("mask_feature_prob", c.mask_feature_prob);
    TRY(r.integer("mask_feature_length", c.mask_feature_length));
    TRY(r.integer("mask_feature_min_masks", c.mask_feature_min_masks));
    TRY(r.integer("num_codevectors_per_group", c.num_codevectors_per_group));
    TRY(r.integer("num_codevector_groups", c.num_codevector_groups));
    r.real("contrastive_logits_temperature", c.contrastive_logits_temperature);
    TRY(r.integer("num_negatives", c.num_negatives));
    TRY(r.integer("codevector_dim", c.codevector_dim));
    TRY(r.integer("proj_codevector_dim", c.proj_codevector_dim));
    r.real("diversity_loss_weight", c.diversity_loss_weight);
    r.string("ctc_loss_reduction", c.ctc_loss_reduction);
    r.boolean("ctc_zero_infinity", c.ctc_zero_infinity);
    r.boolean("use_weighted_layer_sum", c.use_weighted_layer_sum);
    TRY(r.integer("classifier_proj_size", c.classifier_proj_size));
    TRY_VOID(r.integer_list("tdnn_dim", c.tdnn_dim));
    TRY_VOID(r.integer_list("tdnn_kernel", c.tdnn_kernel));
    TRY_VOID(r.integer_list("tdnn_dilation", c.tdnn_dilation));
    TRY(r.integer("xvector_output_dim", c.xvector_output_dim));
    r.boolean("add_adapter", c.add_adapter);
    TRY(r.integer("adapter_kernel_size", c.adapter_kernel_size));
    TRY(r.integer("adapter_stride", c.adapter_stride));
    TRY(r.integer("num_adapter_layers", c.num_adapter_layers));
    c.output_hidden_size = c.hidden_size;
    TRY(r.integer("output_hidden_size", c.output_hidden_size));
    int64_t attn_dim = 0;
    if (TRY(r.integer("adapter_attn_dim", attn_dim))) c.adapter_attn_dim = attn_dim;
    TRY(r.integer("pad_token_id", c.pad_token_id));
    TRY(r.integer("bos_token_id", c.bos_token_id));
    TRY(r.integer("eos_token_id", c.eos_token_id));
    return c;
}

Result<Wav2Vec2Config> Wav2Vec2Config::load_from_config_json(std::filesystem::path const& path) {
    std::string text = TRY(platform::fs::read_file(path, {.max_bytes = platform::fs::kMaxSettingsBytes}));
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (json::exception const& e) {
        return fail("{}", e.what());
    }
    if (!parsed.is_object()) return fail("config.json must be a JSON object");
    Wav2Vec2Config config = TRY(from(parsed));
    TRY_VOID(config.validate());
    return config;
}

Result<Wav2Vec2Config> Wav2Vec2Config::load_from_directory(std::filesystem::path const& dir) {
    return load_from_config_json(dir / "config.json");
}

Result<void> Wav2Vec2Config::validate() const {
    if (conv_dim.size() != conv_stride.size() || conv_dim.size() != conv_kernel.size())
        return fail("conv parameter length mismatch: len(conv_dim)={}, len(conv_stride)={}, len(conv_kernel)={}",
                    conv_dim.size(), conv_stride.size(), conv_kernel.size());
    // Beyond the list lengths: settings the network cannot be built from, each named by its key.
    if (conv_dim.empty()) return fail("conv_dim must not be empty");
    for (size_t i = 0; i < conv_dim.size(); ++i) {
        if (conv_dim[i] < 1) return fail("conv_dim[{}] must be at least 1 (got {})", i, conv_dim[i]);
        if (conv_kernel[i] < 1) return fail("conv_kernel[{}] must be at least 1 (got {})", i, conv_kernel[i]);
        if (conv_stride[i] < 1) return fail("conv_stride[{}] must be at least 1 (got {})", i, conv_stride[i]);
    }
    if (hidden_size < 1) return fail("hidden_size must be at least 1 (got {})", hidden_size);
    if (intermediate_size < 1) return fail("intermediate_size must be at least 1 (got {})", intermediate_size);
    if (vocab_size < 1) return fail("vocab_size must be at least 1 (got {})", vocab_size);
    if (num_hidden_layers < 0) return fail("num_hidden_layers must not be negative (got {})", num_hidden_layers);
    if (num_attention_heads < 1) return fail("num_attention_heads must be at least 1 (got {})", num_attention_heads);
    if (hidden_size % num_attention_heads != 0)
        return fail("hidden_size {} is not divisible by num_attention_heads {}", hidden_size, num_attention_heads);
    if (num_conv_pos_embeddings < 1)
        return fail("num_conv_pos_embeddings must be at least 1 (got {})", num_conv_pos_embeddings);
    if (num_conv_pos_embedding_groups < 1)
        return fail("num_conv_pos_embedding_groups must be at least 1 (got {})", num_conv_pos_embedding_groups);
    if (hidden_size % num_conv_pos_embedding_groups != 0)
        return fail("hidden_size {} is not divisible by num_conv_pos_embedding_groups {}", hidden_size,
                    num_conv_pos_embedding_groups);
    if (add_adapter && output_hidden_size != hidden_size)
        return fail("add_adapter with output_hidden_size {} other than hidden_size {} is not supported",
                    output_hidden_size, hidden_size);
    return {};
}

int64_t Wav2Vec2Config::inputs_to_logits_ratio() const {
    int64_t ratio = 1;
    // Saturates rather than wrapping for a configuration of absurd strides.
    for (int64_t s : conv_stride)
        if (__builtin_mul_overflow(ratio, s, &ratio)) return INT64_MAX;
    return ratio;
}

}  // namespace tarnik::wav2vec2
