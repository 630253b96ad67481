#include "tarnik/f5tts/layout.h"

#include <regex>

namespace tarnik::f5tts {

using platform::fail;
using platform::Result;

namespace {

// The network's names whose PyTorch Sequential indices an MLX file nests under "layers".
struct Rename {
    std::regex pattern;
    std::string replacement;
};

std::vector<Rename> const& mlx_renames() {
    static std::vector<Rename> const r = {
        {std::regex(R"(time_mlp\.(\d+)\.)"), "time_mlp.layers.$1."},
        {std::regex(R"(conv_pos_embed\.conv1d\.(\d+)\.)"), "conv_pos_embed.conv1d.layers.$1."},
        {std::regex(R"(text_blocks\.(\d+)\.)"), "text_blocks.layers.$1."},
        {std::regex(R"(ff\.ff\.0\.0\.)"), "ff.ff.layers.0.layers.0."},
        {std::regex(R"(ff\.ff\.2\.)"), "ff.ff.layers.2."},
    };
    return r;
}

}  // namespace

Result<LayoutMap> detect_layout(vocos::Checkpoint const& checkpoint, std::string const& folder) {
    if (checkpoint.has("ema_model.transformer.time_embed.time_mlp.0.weight"))
        return LayoutMap{F5Layout::pytorch, "ema_model.", vocos::ConvOrder::out_in_k};
    if (checkpoint.has("transformer.time_embed.time_mlp.0.weight"))
        return LayoutMap{F5Layout::pytorch, "", vocos::ConvOrder::out_in_k};
    if (checkpoint.has("transformer.time_embed.time_mlp.layers.0.weight"))
        return LayoutMap{F5Layout::mlx, "", vocos::ConvOrder::out_k_in};
    return fail("F5-TTS model folder {}: the weights hold no \"transformer.time_embed.time_mlp\" tensor of a known "
                "layout",
                folder);
}

std::vector<std::string> file_keys(LayoutMap const& map, std::string const& name) {
    if (map.layout == F5Layout::pytorch) return {map.prefix + name};
    std::string renamed = name;
    for (Rename const& r : mlx_renames()) renamed = std::regex_replace(renamed, r.pattern, r.replacement);
    std::vector<std::string> keys{map.prefix + renamed};
    // The attention's output projection: a Sequential in one conversion, a list or a bare layer in
    // others; the first name present is taken.
    if (renamed.find(".attn.to_out.0.") != std::string::npos) {
        keys.push_back(map.prefix + std::regex_replace(renamed, std::regex(R"(to_out\.0\.)"), "to_out.layers.0."));
        keys.push_back(map.prefix + std::regex_replace(renamed, std::regex(R"(to_out\.0\.)"), "to_out."));
    }
    return keys;
}

}  // namespace tarnik::f5tts
