#pragma once

#include "morvel/nn_ext/nn_ext.h"

namespace morvel::whisper {

// The block's feed-forward part: fc1 (D -> 4 D), tanh GELU, fc2 (4 D -> D).
struct Mlp {
    nn_ext::Linear fc1;
    nn_ext::Linear fc2;

    static Mlp new_(int64_t d_model, platform::tensor::Dtype dtype);
    platform::tensor::Tensor forward(platform::tensor::Tensor const& x) const;
};

}  // namespace morvel::whisper
