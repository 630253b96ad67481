#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/array.h"
#include "tarnik/wav2vec2/config.h"
#include "tarnik/wav2vec2/model.h"

// A wav2vec2 CTC model directory (config.json, model-mlx.safetensors with the public checkpoint
// names in the network's shapes) into a ready network.
namespace tarnik::wav2vec2 {

struct Wav2Vec2Loader {
    struct LoadedResources {
        Wav2Vec2Config config;
        std::map<std::string, Tensor> weights;  // checkpoint key to tensor, in the requested dtype
    };

    // Errors: those of the configuration, "Unsupported model_type <t>; expected wav2vec2", and
    // the safetensors reader's for a missing or malformed weights file.
    static platform::Result<LoadedResources> load_resources(std::filesystem::path const& dir, Dtype dtype);

    // The network with every parameter from the checkpoint. Refused: a checkpoint none of whose
    // keys map, one that stores the positional convolution only as its weight-normalised pair
    // (naming both keys), a mapped key that is no parameter, a shape that differs, and a
    // parameter that no key supplies (named by its path).
    static platform::Result<std::unique_ptr<Wav2Vec2ForCtc>> load_ctc_model(std::filesystem::path const& dir,
                                                                            Dtype dtype);

    // A checkpoint key's parameter path, or nullopt when it has no place in the network.
    static std::optional<std::string> map_ctc_key(std::string const& key);
};

}  // namespace tarnik::wav2vec2
