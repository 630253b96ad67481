#include "tarnik/gemma3/loader.h"

#include <map>
#include <set>

#include "platform/fs/fs.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"

namespace tarnik::gemma3 {

namespace Gemma3Loader {

using platform::fail;

namespace {

std::map<std::string, std::string> const& name_parts() {
    static std::map<std::string, std::string> const table{
        {"lm_head", "lmHead"},
        {"embed_tokens", "embedTokens"},
        {"input_layernorm", "inputLayerNorm"},
        {"post_attention_layernorm", "postAttentionLayerNorm"},
        {"pre_feedforward_layernorm", "preFeedforwardLayerNorm"},
        {"post_feedforward_layernorm", "postFeedforwardLayerNorm"},
        {"self_attn", "selfAttn"},
        {"q_proj", "qProj"},
        {"k_proj", "kProj"},
        {"v_proj", "vProj"},
        {"o_proj", "oProj"},
        {"gate_proj", "gateProj"},
        {"up_proj", "upProj"},
        {"down_proj", "downProj"},
        {"q_norm", "qNorm"},
        {"k_norm", "kNorm"},
    };
    return table;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The projection families of every layer: checkpoint part -> parameter path part.
struct Family {
    char const* checkpoint;  // ".self_attn.q_proj"
    char const* path;        // "selfAttn.qProj"
};
constexpr Family kFamilies[] = {
    {".self_attn.q_proj", "selfAttn.qProj"}, {".self_attn.k_proj", "selfAttn.kProj"},
    {".self_attn.v_proj", "selfAttn.vProj"}, {".self_attn.o_proj", "selfAttn.oProj"},
    {".mlp.gate_proj", "mlp.gateProj"},      {".mlp.up_proj", "mlp.upProj"},
    {".mlp.down_proj", "mlp.downProj"},
};

struct QuantBuild {
    pt::SafetensorsContents const& file;
    Gemma3QuantizationSettings const& settings;
    std::set<std::string>& consumed;
};

// The triple under `base`, checked against the [rows, cols] it must dequantise to.
Result<std::optional<pt::QuantizedWeight>> read_triple(QuantBuild& b, std::string const& base, int64_t rows,
                                                       int64_t cols) {
    std::string wname = base + ".weight", sname = base + ".scales", bname = base + ".biases";
    bool has_w = b.file.tensors.contains(wname) || b.file.entries.contains(wname);
    bool has_s = b.file.tensors.contains(sname) || b.file.entries.contains(sname);
    if (!has_w && !has_s) return std::optional<pt::QuantizedWeight>{};
    if (!has_w) return fail("{}: quantization scales without the packed weight {}", sname, wname);
    if (!has_s) return fail("{}: a quantized checkpoint's tensor without its scales {}", wname, sname);
    pt::QuantizedWeight q;
    q.weight = TRY(b.file.tensor(wname));
    q.scales = TRY(b.file.tensor(sname));
    if (b.file.tensors.contains(bname) || b.file.entries.contains(bname)) {
        q.biases = TRY(b.file.tensor(bname));
        b.consumed.insert(bname);
        if (b.settings.mode == pt::QuantMode::mxfp4) return fail("{}: mxfp4 weights have no biases", bname);
    } else if (b.settings.mode == pt::QuantMode::affine) {
        // A triple without offsets dequantises as scale * q.
        q.biases = pt::zeros(q.scales.shape(), pt::is_floating(q.scales.dtype()) ? q.scales.dtype() : pt::Dtype::f32);
    }
    q.group_size = int(*b.settings.groupSize);
    q.bits = int(*b.settings.bits);
    q.mode = b.settings.mode;
    TRY_VOID(pt::validate_quantized(q, wname));
    if (q.weight.ndim() != 2 || q.weight.shape(0) != rows || q.weight.shape(1) * 32 / q.bits != cols)
        return fail("{}: packed shape {} does not hold a [{}, {}] weight at {} bits", wname,
                    pt::shape_string(q.weight.shape()), rows, cols, q.bits);
    b.consumed.insert(wname);
    b.consumed.insert(sname);
    return std::optional<pt::QuantizedWeight>{std::move(q)};
}

}  // namespace

std::string parameter_path(std::string const& name) {
    std::string out;
    size_t i = 0;
    while (i <= name.size()) {
        size_t dot = name.find('.', i);
        if (dot == std::string::npos) dot = name.size();
        std::string part = name.substr(i, dot - i);
        if (!part.empty()) {
            auto it = name_parts().find(part);
            if (!out.empty()) out += '.';
            out += it == name_parts().end() ? part : it->second;
        }
        i = dot + 1;
    }
    return out;
}

Result<Gemma3QuantizationSettings> quantization_settings(Json const& config) {
    Gemma3QuantizationSettings s;
    Json const* q = nullptr;
    if (auto it = config.find("quantization"); it != config.end() && it->is_object()) q = &*it;
    else if (auto it2 = config.find("quantization_config"); it2 != config.end() && it2->is_object()) q = &*it2;
    if (!q) return s;
    if (auto it = q->find("group_size"); it != q->end()) s.groupSize = json_integer(*it);
    if (auto it = q->find("bits"); it != q->end()) s.bits = json_integer(*it);
    if (auto it = q->find("mode"); it != q->end() && it->is_string()) {
        std::string mode = ascii_lower(it->get<std::string>());
        if (mode == "mxfp4") s.mode = pt::QuantMode::mxfp4;
        else if (mode == "affine") s.mode = pt::QuantMode::affine;
        // Reading another mode's packing as affine would load garbage weights.
        else return fail("Unsupported quantization mode \"{}\"; expected affine or mxfp4", it->get<std::string>());
    }
    return s;
}

Result<LoadedModel> load_model(std::filesystem::path const& dir, pt::Dtype dtype) {
    std::string text = TRY(platform::fs::read_file(dir / "config.json", {.max_bytes = platform::fs::kMaxSettingsBytes}));
    Json json = TRY(platform::json::parse_value(text));
    if (!json.is_object()) return fail("config.json must be a JSON object");
    Gemma3TextConfig config = Gemma3TextConfig::from_dictionary(json);
    if (config.modelType != "gemma3_text")
        return fail("Unsupported model_type {}; expected gemma3_text", config.modelType);
    TRY_VOID(config.check());
    Gemma3QuantizationSettings settings = TRY(quantization_settings(json));

    auto model = std::make_shared<Gemma3LM>(config);
    pt::SafetensorsContents file = TRY(pt::read_safetensors(dir / "model.safetensors"));

    bool has_scales = false;
    for (auto const& [name, e] : file.entries)
        if (name.ends_with(".scales")) has_scales = true;
    bool quantized = has_scales && settings.groupSize && settings.bits;
    if (has_scales && !quantized)
        return fail("model.safetensors holds quantized tensors (.scales) but config.json's quantization lacks {}",
                    settings.groupSize ? "bits" : "group_size");
    if (quantized && settings.mode == pt::QuantMode::affine && *settings.bits != 2 && *settings.bits != 4 &&
        *settings.bits != 8)
        return fail("Unsupported quantization bits {}; expected 2, 4 or 8", *settings.bits);

    std::set<std::string> consumed;
    std::set<std::string> quantized_paths;  // modules installed whole from triples
    bool head_supplied = file.entries.contains("lm_head.weight");
    if (quantized) {
        QuantBuild b{file, settings, consumed};
        if (auto emb = TRY(read_triple(b, "model.embed_tokens", config.vocabSize, config.hiddenSize))) {
            TRY_VOID(model->replace_module("model.embedTokens",
                                           std::make_shared<Gemma3QuantizedEmbedding>(std::move(*emb), dtype)));
            quantized_paths.insert("model.embedTokens");
        }
        head_supplied = false;
        if (auto head = TRY(read_triple(b, "lm_head", config.vocabSize, config.hiddenSize))) {
            TRY_VOID(model->replace_module("lmHead", std::make_shared<Gemma3QuantizedLinear>(std::move(*head))));
            quantized_paths.insert("lmHead");
            head_supplied = true;
        }
        int64_t hidden = config.hiddenSize, inter = config.intermediateSize;
        int64_t qdim = config.numAttentionHeads * config.headDim, kvdim = config.numKeyValueHeads * config.headDim;
        for (int64_t i = 0; i < config.numHiddenLayers; ++i) {
            std::string prefix = "model.layers." + std::to_string(i);
            for (Family const& f : kFamilies) {
                std::string_view fam = f.checkpoint;
                int64_t rows = fam.ends_with("q_proj") ? qdim
                               : fam.ends_with("k_proj") || fam.ends_with("v_proj") ? kvdim
                               : fam.ends_with("o_proj") || fam.ends_with("down_proj") ? hidden
                                                                                      : inter;
                int64_t cols = fam.ends_with("o_proj") ? qdim : fam.ends_with("down_proj") ? inter : hidden;
                if (auto q = TRY(read_triple(b, prefix + f.checkpoint, rows, cols))) {
                    std::string path = prefix + "." + f.path;
                    TRY_VOID(model->replace_module(path, std::make_shared<Gemma3QuantizedLinear>(std::move(*q))));
                    quantized_paths.insert(path);
                }
            }
        }
    }

    pt::ParameterMap params;
    std::map<std::string, std::string> source_of;  // parameter path -> checkpoint name
    for (auto const& [name, entry] : file.entries) {
        if (consumed.contains(name)) continue;
        if (quantized) {
            bool family = name.starts_with("model.embed_tokens.") || name.starts_with("lm_head.");
            for (Family const& f : kFamilies) family = family || name.find(std::string(f.checkpoint) + ".") != std::string::npos;
            if (family) return fail("{}: a quantized checkpoint's tensor outside a weight/scales triple", name);
        }
        std::string path = parameter_path(name);
        if (auto [it, fresh] = source_of.emplace(path, name); !fresh)
            return fail("Tensors \"{}\" and \"{}\" both map to the parameter \"{}\"", it->second, name, path);
        Tensor t = TRY(file.tensor(name));
        if (!pt::is_floating(t.dtype())) return fail("{}: expected a floating tensor, got {}", name, pt::dtype_name(t.dtype()));
        params[path] = pt::astype(t, dtype);
    }

    model->tieWordEmbeddings = !head_supplied;
    // Every parameter supplied once, at its shape: the tied head (and the quantised modules,
    // installed whole) are the only parameters not in the map.
    std::set<std::string> declared;
    for (auto const& [path, t] : model->parameters()) {
        declared.insert(path);
        bool in_quantized = false;
        for (auto const& q : quantized_paths) in_quantized = in_quantized || path.starts_with(q + ".");
        if (in_quantized) continue;
        if (path.starts_with("lmHead.") && model->tieWordEmbeddings) continue;
        if (!params.contains(path)) return fail("Missing parameter \"{}\" in model.safetensors", path);
    }
    for (auto const& [path, t] : params)
        if (!declared.contains(path)) return fail("Unknown parameter \"{}\" (from \"{}\") in model.safetensors", path, source_of[path]);
    TRY_VOID(model->update(params, {.unknown_keys = pt::UnknownKeys::error,
                                    .missing = pt::MissingParameters::keep,
                                    .dtypes = pt::DtypeRule::install_own}));
    return LoadedModel{config, std::move(model)};
}

}  // namespace Gemma3Loader

}  // namespace tarnik::gemma3
