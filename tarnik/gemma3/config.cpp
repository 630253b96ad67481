#include "tarnik/gemma3/config.h"

#include <cmath>

#include "platform/fs/fs.h"

namespace tarnik::gemma3 {

std::optional<int64_t> json_integer(Json const& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());
        // Out of the 64-bit range (or not finite): no integer value, so the default counts.
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
        return int64_t(d);
    }
    return std::nullopt;
}

namespace {

Json const* member(Json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void read_int(Json const& object, char const* key, int64_t& out) {
    if (Json const* v = member(object, key))
        if (auto i = json_integer(*v)) out = *i;
}

void read_float(Json const& object, Json const* v, float& out) {
    (void)object;
    if (v && v->is_number()) out = float(v->get<double>());
}

}  // namespace

Gemma3TextConfig Gemma3TextConfig::from_dictionary(Json const& o) {
    Gemma3TextConfig c;
    if (Json const* v = member(o, "model_type"); v && v->is_string()) c.modelType = v->get<std::string>();
    read_int(o, "hidden_size", c.hiddenSize);
    read_int(o, "intermediate_size", c.intermediateSize);
    read_int(o, "num_hidden_layers", c.numHiddenLayers);
    read_int(o, "num_attention_heads", c.numAttentionHeads);
    read_int(o, "num_key_value_heads", c.numKeyValueHeads);
    read_int(o, "head_dim", c.headDim);
    read_int(o, "sliding_window", c.slidingWindow);
    // The first key is chosen by presence alone; the second is then not consulted.
    read_int(o, member(o, "sliding_window_pattern") ? "sliding_window_pattern" : "_sliding_window_pattern",
             c.slidingWindowPattern);
    read_float(o, member(o, "rope_global_base_freq") ? member(o, "rope_global_base_freq") : member(o, "rope_theta"),
               c.ropeGlobalBaseFreq);
    read_float(o, member(o, "rope_local_base_freq"), c.ropeLocalBaseFreq);
    if (Json const* v = member(o, "rope_traditional"); v && v->is_boolean()) c.ropeTraditional = v->get<bool>();
    read_float(o, member(o, "rms_norm_eps"), c.rmsNormEps);
    read_int(o, "vocab_size", c.vocabSize);
    read_float(o, member(o, "query_pre_attn_scalar"), c.queryPreAttnScalar);
    return c;
}

Result<Gemma3TextConfig> Gemma3TextConfig::load(std::filesystem::path const& path) {
    std::string text = TRY(platform::fs::read_file(path, {.max_bytes = platform::fs::kMaxSettingsBytes}));
    Json value = TRY(platform::json::parse_value(text));
    if (!value.is_object()) return platform::fail("config.json must be a JSON object");
    return from_dictionary(value);
}

Result<void> Gemma3TextConfig::check() const {
    // Far above any published size, low enough that products of two sizes cannot overflow.
    constexpr int64_t kMaxSize = int64_t(1) << 20;
    struct Size {
        char const* key;
        int64_t value;
    };
    for (Size s : {Size{"hidden_size", hiddenSize}, Size{"intermediate_size", intermediateSize},
                   Size{"num_hidden_layers", numHiddenLayers}, Size{"num_attention_heads", numAttentionHeads},
                   Size{"num_key_value_heads", numKeyValueHeads}, Size{"head_dim", headDim},
                   Size{"sliding_window", slidingWindow}, Size{"sliding_window_pattern", slidingWindowPattern},
                   Size{"vocab_size", vocabSize}}) {
        if (s.value < 1) return platform::fail("config.json: {} must be at least 1, got {}", s.key, s.value);
        if (s.value > kMaxSize) return platform::fail("config.json: {} is too large: {}", s.key, s.value);
    }
    if (numAttentionHeads % numKeyValueHeads != 0)
        return platform::fail("config.json: num_key_value_heads ({}) must divide num_attention_heads ({})",
                              numKeyValueHeads, numAttentionHeads);
    // The rotary embedding turns pairs of features.
    if (headDim % 2 != 0) return platform::fail("config.json: head_dim must be even, got {}", headDim);
    if (!(rmsNormEps >= 0) || !std::isfinite(rmsNormEps))
        return platform::fail("config.json: rms_norm_eps must be a finite number >= 0");
    if (!(queryPreAttnScalar > 0) || !std::isfinite(queryPreAttnScalar))
        return platform::fail("config.json: query_pre_attn_scalar must be a positive number");
    return {};
}

}  // namespace tarnik::gemma3
