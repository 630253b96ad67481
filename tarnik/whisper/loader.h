#pragma once

#include <filesystem>
#include <memory>

#include "platform/base/result.h"
#include "tarnik/whisper/model.h"

// Turns a Whisper model folder (config.json plus weights.safetensors, else weights.npz) into a
// loaded WhisperModel. The folder is outside input: the sizes are checked before anything is
// allocated, and every parameter must come from the file with its declared shape.
namespace tarnik::whisper {

using platform::Result;

// The checked dimensions of `dir`/config.json.
Result<WhisperModelDimensions> loadDimensions(std::filesystem::path const& dir);

// Sizes every op can take: all positive and at most 2^20 (n_vocab at most 2^24), widths divisible
// by their heads, an even encoder width of at least 4, and 80 or 128 mel bands (the filter tables
// that exist).
Result<void> checkDimensions(WhisperModelDimensions const& dims);

// `WhisperModelLoader.loadModel`: the model with every tensor converted to `dtype`.
Result<std::shared_ptr<WhisperModel const>> loadModel(std::filesystem::path const& dir, pt::Dtype dtype);

}  // namespace tarnik::whisper
