#pragma once

// Neural-network functions: activations, normalisations, fused attention and rotary embedding,
// convolutions (channels-last, as the model code lays tensors out), LSTM.

#include <optional>
#include <utility>
#include <vector>

#include "platform/tensor/array.h"

namespace platform::tensor {

// ---- activations -----------------------------------------------------------------------------

Tensor relu(Tensor const& x);
Tensor relu6(Tensor const& x);
Tensor relu_squared(Tensor const& x);
Tensor leaky_relu(Tensor const& x, double slope = 0.01);
Tensor elu(Tensor const& x, double alpha = 1.0);
Tensor silu(Tensor const& x);
// Exact (erf) GELU.
Tensor gelu(Tensor const& x);
// tanh-approximate GELU.
Tensor gelu_approx(Tensor const& x);
Tensor mish(Tensor const& x);
Tensor softplus(Tensor const& x);
// x + 1/(alpha + 1e-9) * sin^2(alpha x), alpha broadcast (per channel, last axis).
Tensor snake(Tensor const& x, Tensor const& alpha);
// max(0, x) + weight * min(0, x), weight broadcast over the last axis.
Tensor prelu(Tensor const& x, Tensor const& weight);
// a * sigmoid(b) for the two halves of `axis`.
Tensor glu(Tensor const& x, int axis = -1);

// ---- normalisation ---------------------------------------------------------------------------

// Over the last axis: (x - mean) / sqrt(var + eps) * weight + bias (population variance).
Tensor layer_norm(Tensor const& x, std::optional<Tensor> const& weight, std::optional<Tensor> const& bias, double eps);
// x * rsqrt(mean(x^2) + eps) * weight over the last axis, computed in f32, returned in x's dtype.
Tensor rms_norm(Tensor const& x, std::optional<Tensor> const& weight, double eps);
// The scalar reference twins of the two fused norms.
Tensor layer_norm_reference(Tensor const& x, std::optional<Tensor> const& weight, std::optional<Tensor> const& bias,
                            double eps);
Tensor rms_norm_reference(Tensor const& x, std::optional<Tensor> const& weight, double eps);
// Channels-last group norm over [B, ..., C]: statistics per item and group over every position and
// the group's channels, then a per-channel affine.
Tensor group_norm(Tensor const& x, int groups, std::optional<Tensor> const& weight, std::optional<Tensor> const& bias,
                  double eps);
// Eval-mode batch norm over the last (channel) axis with running statistics.
Tensor batch_norm(Tensor const& x, Tensor const& running_mean, Tensor const& running_var,
                  std::optional<Tensor> const& weight, std::optional<Tensor> const& bias, double eps);

// ---- rotary embedding and attention ----------------------------------------------------------

// Rotary position embedding on [..., L, D] (positions offset + l along axis -2, times scale),
// rotating the first `dims` features: adjacent pairs when traditional, else (i, i + dims/2).
// Inverse frequencies are base^(-2i/dims), or 1 / freqs[i] when freqs is given (periods).
Tensor rope(Tensor const& x, int dims, bool traditional, std::optional<double> base, double scale, int64_t offset,
            std::optional<Tensor> const& freqs = {});
Tensor rope_reference(Tensor const& x, int dims, bool traditional, std::optional<double> base, double scale,
                      int64_t offset, std::optional<Tensor> const& freqs = {});

// The mask of scaled_dot_product_attention: none, causal (query i of L sees keys up to
// i + S - L), or an array broadcast to [B, H, L, S] that is bool (true = attend) or additive.
struct AttentionMask {
    enum class Kind { none, causal, array, causal_window };
    Kind kind = Kind::none;
    Tensor array;
    // causal_window (platform/tensor/attention_window.h): query i of L also sees only the `window`
    // keys ending at its diagonal i + S - L.
    int64_t window = 0;
    static AttentionMask causal() { return {Kind::causal, {}}; }
    static AttentionMask from(Tensor t) { return {Kind::array, std::move(t)}; }
};

// softmax(q k^T * scale + mask) v for q [B, H, L, D], k [B, Hkv, S, D], v [B, Hkv, S, Dv] with
// H a multiple of Hkv (grouped heads share KV heads). Runs over blocks of query rows on the row
// pool, so no more than a block of scores exists at a time. f16/bf16 keys and values (caches) are
// read as stored and widened per block. Result [B, H, L, Dv] in q's dtype.
Tensor scaled_dot_product_attention(Tensor const& q, Tensor const& k, Tensor const& v, double scale,
                                    AttentionMask const& mask = {});
// What the attention probe copies out per head: the softmax weights (rows sum to 1; masked keys
// 0), or the scores before the softmax (scale * q k^T plus an additive mask; masked keys -inf).
enum class AttentionProbe { weights, scores };
struct AttentionWithProbe {
    Tensor out;    // as scaled_dot_product_attention
    Tensor probe;  // f32 [B, heads, L, S]
};
// scaled_dot_product_attention that also returns the weights or scores of every head, or of the
// listed heads only (in that order), from the same blocked kernel.
AttentionWithProbe scaled_dot_product_attention_with_probe(Tensor const& q, Tensor const& k, Tensor const& v,
                                                           double scale, AttentionMask const& mask = {},
                                                           AttentionProbe kind = AttentionProbe::weights,
                                                           std::vector<int> const& heads = {});
// The reference twin (whole score matrix, f64 softmax).
Tensor scaled_dot_product_attention_reference(Tensor const& q, Tensor const& k, Tensor const& v, double scale,
                                              AttentionMask const& mask = {});

// ---- convolutions (channels-last) ------------------------------------------------------------

// x [B, T, Cin], weight [Cout, K, Cin / groups] -> [B, T', Cout] with symmetric zero padding.
Tensor conv1d(Tensor const& x, Tensor const& weight, int stride = 1, int padding = 0, int dilation = 1,
              int groups = 1);
Tensor conv1d_reference(Tensor const& x, Tensor const& weight, int stride = 1, int padding = 0, int dilation = 1,
                        int groups = 1);
// x [B, H, W, Cin], weight [Cout, KH, KW, Cin / groups] -> [B, H', W', Cout].
Tensor conv2d(Tensor const& x, Tensor const& weight, std::pair<int, int> stride = {1, 1},
              std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, int groups = 1);
Tensor conv2d_reference(Tensor const& x, Tensor const& weight, std::pair<int, int> stride = {1, 1},
                        std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, int groups = 1);
// Transposed 1-d convolution: x [B, T, Cin], weight [Cout, K, Cin / groups] ->
// [B, (T - 1) * stride - 2 * padding + dilation * (K - 1) + output_padding + 1, Cout].
Tensor conv_transpose1d(Tensor const& x, Tensor const& weight, int stride = 1, int padding = 0, int dilation = 1,
                        int output_padding = 0, int groups = 1);
Tensor conv_transpose1d_reference(Tensor const& x, Tensor const& weight, int stride = 1, int padding = 0,
                                  int dilation = 1, int output_padding = 0, int groups = 1);

// ---- recurrent -------------------------------------------------------------------------------

// One LSTM layer over x [B, T, in] (or [T, in]) with gates i, f, g, o: wx [4H, in], wh [4H, H],
// bias [4H] (optional). Returns every step's hidden and cell state, [B, T, H] each (the last step
// is the final h and c).
std::pair<Tensor, Tensor> lstm(Tensor const& x, Tensor const& wx, Tensor const& wh, std::optional<Tensor> const& bias,
                               std::optional<Tensor> const& h0 = {}, std::optional<Tensor> const& c0 = {});

// ---- linear and embedding --------------------------------------------------------------------

// x @ weight^T + bias for weight [out, in] over the last axis of x.
Tensor linear(Tensor const& x, Tensor const& weight, std::optional<Tensor> const& bias = {});
// Rows of table [V, D] for integer ids of any shape -> ids.shape + [D]; ids outside [0, V) abort
// (use try_take with outside ids).
Tensor embedding(Tensor const& table, Tensor const& ids);

}  // namespace platform::tensor
