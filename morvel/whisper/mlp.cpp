#include "morvel/whisper/mlp.h"

namespace morvel::whisper {

Mlp Mlp::new_(int64_t d_model, platform::tensor::Dtype dtype) {
    // The hidden width is always four times the model width, whatever the configuration's
    // ffn_dim keys say.
    return Mlp{nn_ext::Linear::placeholder(d_model, 4 * d_model, true, dtype),
               nn_ext::Linear::placeholder(4 * d_model, d_model, true, dtype)};
}

platform::tensor::Tensor Mlp::forward(platform::tensor::Tensor const& x) const {
    return fc2.forward(nn_ext::GeluApproximate::forward(fc1.forward(x)));
}

}  // namespace morvel::whisper
