#pragma once

#include <string>
#include <vector>

#include "tarnik/vocos/checkpoint.h"

// The published F5-TTS checkpoint layouts and their key maps: the network's own (PyTorch) tensor
// names, and for each layout the names a file may hold them under (docs/f5tts.md has the table).
namespace tarnik::f5tts {

enum class F5Layout {
    pytorch,  // `f5-tts`, `open-f5-tts-base`: the training checkpoint's names, "ema_model." in front
    mlx,      // `f5-tts-mlx`: Sequential children under "layers.N", convolutions [out, k, in]
};

struct LayoutMap {
    F5Layout layout;
    std::string prefix;  // put before every name ("ema_model." or "")
    vocos::ConvOrder conv_order;
};

// Which layout a checkpoint's keys follow; an error names the folder when none fits.
platform::Result<LayoutMap> detect_layout(vocos::Checkpoint const& checkpoint, std::string const& folder);

// The names a file of `map`'s layout may store the network tensor `name` under, in order of
// preference ("transformer.time_embed.time_mlp.0.weight" -> ".../time_mlp.layers.0.weight").
std::vector<std::string> file_keys(LayoutMap const& map, std::string const& name);

}  // namespace tarnik::f5tts
