#pragma once

// Seeded random S3Gen weights under the checkpoint's own names ("s3gen." prefix, the estimator's
// "down_blocks_0 … transformer_N … resnet.block1.block.0" form, the F0 predictor under the vocoder),
// small enough to keep a random network finite. For fixtures and tests.

#include <cstdint>
#include <string>

#include "platform/tensor/module.h"
#include "tarnik/s3gen/sizes.h"

namespace tarnik::s3gen::testing {

// The checkpoint name of a parameter key of S3GenS3Token2Wav (the loader's mapping run backwards).
std::string checkpoint_name_of(std::string const& parameter_key);

// Every parameter of S3GenS3Token2Wav(sizes) under its checkpoint name, drawn from `seed`.
platform::tensor::ParameterMap tiny_s3gen_checkpoint(S3GenSizes const& sizes, uint64_t seed);

// Values for every parameter key of `model` (its own names), drawn the same way; the stored
// constants (noise, fade, window) keep their values.
platform::tensor::ParameterMap random_parameters(platform::tensor::Module const& model, uint64_t seed);

}  // namespace tarnik::s3gen::testing
