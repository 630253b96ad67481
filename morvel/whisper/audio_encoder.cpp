#include "morvel/whisper/audio_encoder.h"

#include <cmath>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace morvel::whisper {

namespace pt = platform::tensor;

Tensor sinusoids(int64_t length, int64_t channels) {
    int64_t const n = channels / 2;
    float const increment = 9.2103405f / float(double(channels) / 2.0 - 1.0);
    std::vector<float> inv(size_t(std::max<int64_t>(n, 0)));
    for (int64_t i = 0; i < n; ++i) inv[size_t(i)] = std::exp(-float(i) * increment);
    std::vector<float> table(size_t(length * 2 * n));
    for (int64_t p = 0; p < length; ++p)
        for (int64_t i = 0; i < n; ++i) {
            float const t = float(p) * inv[size_t(i)];
            table[size_t(p * 2 * n + i)] = std::sin(t);
            table[size_t(p * 2 * n + n + i)] = std::cos(t);
        }
    return pt::from_vector(table, {length, 2 * n});
}

AudioEncoder AudioEncoder::new_(uint64_t n_mels, uint64_t n_ctx, uint64_t d_model, uint64_t n_head, uint64_t n_layer,
                                Dtype dtype) {
    int64_t const d = int64_t(d_model), m = int64_t(n_mels);
    AudioEncoder e{nn_ext::placeholder({d, 3, m}, 0.0, dtype),
                   nn_ext::placeholder({d}, 0.0, dtype),
                   nn_ext::placeholder({d, 3, d}, 0.0, dtype),
                   nn_ext::placeholder({d}, 0.0, dtype),
                   pt::astype(sinusoids(int64_t(n_ctx), d), dtype),
                   nn_ext::LayerNorm::identity(d, dtype),
                   {}};
    e.blocks.reserve(n_layer);
    for (uint64_t i = 0; i < n_layer; ++i) e.blocks.push_back(ResidualAttentionBlock::new_(d, n_head, false, dtype));
    return e;
}

Tensor AudioEncoder::forward(Tensor const& mel) const {
    Dtype const dtype = positional_embedding.dtype();
    // conv1d reads the channels-first input through its strides; no copy is made here.
    Tensor x = pt::transpose(pt::astype(mel, dtype), {0, 2, 1});
    x = nn_ext::GeluApproximate::forward(pt::add(pt::conv1d(x, conv1_weight, 1, 1), conv1_bias));
    x = nn_ext::GeluApproximate::forward(pt::add(pt::conv1d(x, conv2_weight, 2, 1), conv2_bias));
    x = pt::add(x, positional_embedding);
    for (auto const& block : blocks) x = block.forward(x, std::nullopt, std::nullopt);
    return ln_post.forward(x);
}

}  // namespace morvel::whisper
