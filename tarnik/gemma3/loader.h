#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/tensor/dtype.h"
#include "platform/tensor/quantized.h"
#include "tarnik/gemma3/config.h"
#include "tarnik/gemma3/model.h"

// Reads a Gemma 3 model directory (config.json, model.safetensors) into a network: plain tensors
// cast to the requested dtype, quantised triples (affine 2/4/8-bit, mxfp4) kept packed.
// Thread: a load touches no shared state; concurrent loads are independent.
namespace tarnik::gemma3 {

struct Gemma3QuantizationSettings {
    std::optional<int64_t> groupSize;
    std::optional<int64_t> bits;
    pt::QuantMode mode = pt::QuantMode::affine;
};

namespace Gemma3Loader {

struct LoadedModel {
    Gemma3TextConfig config;
    std::shared_ptr<Gemma3LM> model;
};

// The model of a directory. Every parameter of the network is supplied exactly once and checked
// against its declared shape, whichever path the checkpoint takes; a failure leaves nothing.
Result<LoadedModel> load_model(std::filesystem::path const& dir, pt::Dtype dtype);

// The quantisation object of config.json ("quantization", else "quantization_config"): an
// unknown mode is an error naming it.
Result<Gemma3QuantizationSettings> quantization_settings(Json const& config);

// A checkpoint name with its parts renamed to the network's ("model.layers.3.self_attn.q_norm.weight"
// -> "model.layers.3.selfAttn.qNorm.weight").
std::string parameter_path(std::string const& checkpointName);

}  // namespace Gemma3Loader

}  // namespace tarnik::gemma3
