#pragma once

#include <string_view>

#include "platform/tensor/array.h"

namespace platform::tensor {

// The one compute device: the CPU. Model code that asks for "the device of a tensor" or creates
// tensors "on a device" gets this.
struct Device {
    // "DefaultDevice" in debug lines.
    std::string_view name() const { return "DefaultDevice"; }
    bool operator==(Device const&) const = default;
};

inline Device device_of(Tensor const&) { return {}; }
inline Device default_device() { return {}; }

// The backend name as a GPU tensor library reports it. This one runs no custom GPU kernels, so
// code that looks for a GPU backend's id here takes its portable path.
inline std::string_view backend_name(Device const&) { return "cpu"; }

// Lazy-evaluation entry points of the replaced libraries; evaluation here is eager.
inline void eval(Tensor const&) {}
inline void synchronize() {}

}  // namespace platform::tensor
