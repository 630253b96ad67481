#pragma once

#include <optional>

#include "platform/tensor/array.h"

// Layers of the engine's networks on platform/tensor, in whatever float type their weights hold.
namespace morvel::nn_ext {

using platform::tensor::Dtype;
using platform::tensor::Tensor;

// The tanh form of GELU, y = 0.5 x (1 + tanh(c (x + 0.044715 x^3))) with c = 0.7978845f, each
// step an op in x's element type.
struct GeluApproximate {
    static constexpr float kC = 0.7978845f;
    static Tensor forward(Tensor const& x);
};

// y = x W (+ b) over the last axis. `weight` is the [in, out] view of the stored [out, in] matrix
// (never copied); the product reads the stored orientation.
struct Linear {
    Tensor weight;               // [in, out]
    std::optional<Tensor> bias;  // [out]

    // A construction-time layer: zero weights that take no memory, replaced by loading.
    static Linear placeholder(int64_t in, int64_t out, bool bias, Dtype dtype);
    Tensor forward(Tensor const& x) const;
};

// Layer norm over the last axis with the population variance.
struct LayerNorm {
    Tensor weight;  // [D]
    Tensor bias;    // [D]
    float eps = 1e-5f;

    // Scale 1 and offset 0.
    static LayerNorm identity(int64_t dims, Dtype dtype);
    Tensor forward(Tensor const& x) const;
};

// A construction-time tensor of `value` that takes no memory (one element broadcast).
Tensor placeholder(platform::tensor::Shape const& shape, double value, Dtype dtype);

}  // namespace morvel::nn_ext
