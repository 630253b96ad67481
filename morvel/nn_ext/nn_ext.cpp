#include "morvel/nn_ext/nn_ext.h"

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace morvel::nn_ext {

namespace pt = platform::tensor;

Tensor GeluApproximate::forward(Tensor const& x) {
    // Composed from ops so that c is exactly 0.7978845f; the library's fused form uses the float
    // nearest to sqrt(2 / pi), one unit in the last place above.
    Tensor const cube = pt::power(x, 3.0);
    Tensor const inner = pt::multiply(pt::add(x, pt::multiply(cube, pt::scalar(0.044715, x.dtype()))),
                                      pt::scalar(double(kC), x.dtype()));
    Tensor const gate = pt::add(pt::tanh(inner), pt::scalar(1.0, x.dtype()));
    return pt::multiply(pt::multiply(x, pt::scalar(0.5, x.dtype())), gate);
}

Tensor placeholder(pt::Shape const& shape, double value, Dtype dtype) {
    return pt::broadcast_to(pt::full({1}, value, dtype), shape);
}

Linear Linear::placeholder(int64_t in, int64_t out, bool with_bias, Dtype dtype) {
    Linear l;
    l.weight = nn_ext::placeholder({in, out}, 0.0, dtype);
    if (with_bias) l.bias = nn_ext::placeholder({out}, 0.0, dtype);
    return l;
}

Tensor Linear::forward(Tensor const& x) const {
    return bias ? pt::addmm(*bias, x, weight) : pt::matmul(x, weight);
}

LayerNorm LayerNorm::identity(int64_t dims, Dtype dtype) {
    return LayerNorm{placeholder({dims}, 1.0, dtype), placeholder({dims}, 0.0, dtype)};
}

Tensor LayerNorm::forward(Tensor const& x) const {
    return pt::layer_norm(x, weight, bias, double(eps));
}

}  // namespace morvel::nn_ext
