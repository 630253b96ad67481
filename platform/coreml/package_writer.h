#pragma once

// Writing model packages from model files (the tool fendra-model-package and tests use these).

#include <filesystem>

#include "platform/base/result.h"

namespace platform::coreml {

// Wraps an ONNX file as an "onnx" package at `package` (which must not exist yet), describing the
// graph's own inputs and outputs. The package is assembled in a temporary beside it and renamed.
Result<void> make_onnx_package(std::filesystem::path const& onnx_file, std::filesystem::path const& package);

}  // namespace platform::coreml
