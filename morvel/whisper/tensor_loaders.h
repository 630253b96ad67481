#pragma once

#include <string>

#include "platform/base/result.h"
#include "platform/tensor/safetensors.h"

// Readers of one tensor of a mapped "model.safetensors" into the engine's element type.
namespace morvel::whisper::tensor_loaders {

using platform::tensor::Dtype;
using platform::tensor::SafetensorsContents;
using platform::tensor::Shape;
using platform::tensor::Tensor;

// The tensor under `key` in `dtype`. Its byte length decides the element width (4: F32, then
// 2: F16; anything else is the reader's size message), the header must name that type, and its
// shape must equal `expected`. A stored type equal to `dtype` stays a view of the mapping.
platform::Result<Tensor> load_tensor_1d(SafetensorsContents const& file, std::string const& key, Dtype dtype,
                                        Shape const& expected);
platform::Result<Tensor> load_tensor_2d(SafetensorsContents const& file, std::string const& key, Dtype dtype,
                                        Shape const& expected);
platform::Result<Tensor> load_tensor_3d(SafetensorsContents const& file, std::string const& key, Dtype dtype,
                                        Shape const& expected);

}  // namespace morvel::whisper::tensor_loaders
