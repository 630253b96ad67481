#pragma once

// Devices of the audio front end. Tensors live in host memory (platform/tensor); a device says
// which backend runs work on them: the tensor library itself, or the emulated WebGPU compute
// backend whose custom kernels the fused STFT uses.

#include <string>

#include "platform/tensor/tensor.h"

namespace morvel {

enum class Backend { tensor, wgpu };

struct Device {
    Backend backend = Backend::tensor;
    bool operator==(Device const&) const = default;
};

// The name of the device's backend as the tensor stack reports it: the fusion layer wrapping the
// compute backend ("fusion<wgpu>", "fusion<cpu>").
std::string backend_name(Device device);

// The short identifier of the WebGPU compute backend inside backend names.
inline constexpr char kWgpuBackendId[] = "wgpu";

// The type name of a backend instance for one element type (the FFT plan registry key).
std::string backend_type_name(platform::tensor::Dtype dtype);

}  // namespace morvel
