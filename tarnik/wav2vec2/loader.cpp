#include "tarnik/wav2vec2/loader.h"

#include <fmt/format.h>

#include <vector>

#include "platform/tensor/safetensors.h"

namespace tarnik::wav2vec2 {

namespace tn = platform::tensor;
using platform::fail;
using platform::Result;

namespace {

constexpr char const* kWeightsFile = "model-mlx.safetensors";
constexpr char const* kPosConvWeight = "wav2vec2.encoder.pos_conv_embed.conv.weight";

std::vector<std::string> split_dots(std::string const& key) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

std::optional<std::string> Wav2Vec2Loader::map_ctc_key(std::string const& key) {
    std::vector<std::string> c = split_dots(key);
    size_t const n = c.size();
    if (n == 2 && c[0] == "lm_head") return "lmHead." + c[1];
    if (n < 4 || c[0] != "wav2vec2") return std::nullopt;
    if (c[1] == "feature_extractor") {
        if (n >= 6 && c[2] == "conv_layers" && c[4] == "conv")
            return "wav2vec2.featureEncoder.convLayers." + c[3] + "." + c[5];
        if (n >= 6 && c[2] == "conv_layers" && c[4] == "layer_norm")
            return "wav2vec2.featureEncoder.layerNorms." + c[3] + "." + c[5];
        return std::nullopt;
    }
    if (c[1] == "feature_projection" && n == 4) {
        if (c[2] == "layer_norm") return "wav2vec2.featureProjection.layerNorm." + c[3];
        if (c[2] == "projection") return "wav2vec2.featureProjection.projection." + c[3];
        return std::nullopt;
    }
    if (c[1] != "encoder") return std::nullopt;
    if (n == 5 && c[2] == "pos_conv_embed" && c[3] == "conv" && (c[4] == "weight" || c[4] == "bias"))
        return "wav2vec2.encoder.posConvEmbed.conv." + c[4];
    if (n == 4 && c[2] == "layer_norm") return "wav2vec2.encoder.layerNorm." + c[3];
    if (c[2] != "layers") return std::nullopt;
    std::string const layer = "wav2vec2.encoder.layers." + c[3] + ".";
    if (n == 6 && c[4] == "layer_norm") return layer + "layerNorm." + c[5];
    if (n == 6 && c[4] == "final_layer_norm") return layer + "finalLayerNorm." + c[5];
    if (n == 7 && c[4] == "attention") {
        static std::map<std::string, std::string> const proj{
            {"q_proj", "qProj"}, {"k_proj", "kProj"}, {"v_proj", "vProj"}, {"out_proj", "outProj"}};
        if (auto it = proj.find(c[5]); it != proj.end()) return layer + "attention." + it->second + "." + c[6];
        return std::nullopt;
    }
    if (n == 7 && c[4] == "feed_forward") {
        if (c[5] == "intermediate_dense") return layer + "feedForward.intermediate." + c[6];
        if (c[5] == "output_dense") return layer + "feedForward.output." + c[6];
    }
    return std::nullopt;
}

Result<Wav2Vec2Loader::LoadedResources> Wav2Vec2Loader::load_resources(std::filesystem::path const& dir, Dtype dtype) {
    Wav2Vec2Config config = TRY(Wav2Vec2Config::load_from_config_json(dir / "config.json"));
    if (config.model_type != "wav2vec2")
        return fail("Unsupported model_type {}; expected wav2vec2", config.model_type);
    tn::SafetensorsContents contents = TRY(tn::read_safetensors(dir / kWeightsFile));
    LoadedResources out{.config = std::move(config)};
    for (auto const& [name, entry] : contents.entries) {
        Tensor t = TRY(contents.tensor(name));
        if (!tn::is_floating(t.dtype())) return fail("{}: tensor \"{}\" is not floating point", kWeightsFile, name);
        out.weights.emplace(name, tn::astype(t, dtype));
    }
    return out;
}

Result<std::unique_ptr<Wav2Vec2ForCtc>> Wav2Vec2Loader::load_ctc_model(std::filesystem::path const& dir, Dtype dtype) {
    LoadedResources resources = TRY(load_resources(dir, dtype));
    bool const has_g = resources.weights.contains("wav2vec2.encoder.pos_conv_embed.conv.weight_g");
    bool const has_v = resources.weights.contains("wav2vec2.encoder.pos_conv_embed.conv.weight_v");
    if ((has_g || has_v) && !resources.weights.contains(kPosConvWeight))
        return fail(
            "{} stores the positional convolution only as wav2vec2.encoder.pos_conv_embed.conv.weight_g and "
            "wav2vec2.encoder.pos_conv_embed.conv.weight_v; it needs the whole weight as {}",
            kWeightsFile, kPosConvWeight);
    tn::ParameterMap params;
    for (auto& [key, tensor] : resources.weights)
        if (auto path = map_ctc_key(key)) params[*path] = tensor;
    if (params.empty()) return fail("No tensor of {} is a wav2vec2 CTC parameter", kWeightsFile);
    auto model = std::make_unique<Wav2Vec2ForCtc>(resources.config, dtype);
    // Strict: a parameter left at its placeholder would run the network on nothing.
    TRY_VOID(model->update(params, tn::UpdateOptions{.strict = true}));
    model->train(false);
    return model;
}

}  // namespace tarnik::wav2vec2
