// Ops and layers against NumPy / PyTorch references written by scripts/golden/tensor_goldens.py.
#include <gtest/gtest.h>

#include "platform/tensor/fft.h"
#include "platform/tensor/module.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/npz.h"
#include "platform/tensor/quantized.h"
#include "platform/tensor/safetensors.h"
#include "platform/tensor/tensor.h"

namespace platform::tensor {
namespace {

std::string golden_path(char const* name) { return std::string(FENDRA_SOURCE_DIR) + "/testdata/tensor/" + name; }

class Golden {
public:
    explicit Golden(char const* file) {
        auto r = read_safetensors(golden_path(file));
        EXPECT_TRUE(r.has_value()) << r.error();
        if (r) m_tensors = r->tensors;
    }
    Tensor operator[](std::string const& key) const {
        auto it = m_tensors.find(key);
        EXPECT_NE(it, m_tensors.end()) << "golden key " << key;
        return it == m_tensors.end() ? zeros({1}) : it->second;
    }

private:
    std::map<std::string, Tensor> m_tensors;
};

void expect_close(Tensor const& got, Tensor const& want, std::string const& what, double rtol = 1e-5, double atol = 1e-5) {
    ASSERT_EQ(got.shape(), want.shape()) << what << ": shape " << shape_string(got.shape()) << " vs "
                                         << shape_string(want.shape());
    EXPECT_TRUE(allclose(got, want, rtol, atol, true)) << what << ": max diff " << max_abs_diff(got, want);
}

TEST(TensorGolden, ElementwiseAndReductions) {
    Golden g("tensor_elementwise.safetensors");
    Tensor x = g["in.x"], y = g["in.y"], pos = g["in.pos"];
    struct Case {
        char const* key;
        Tensor got;
        double atol;
    };
    std::vector<Case> cases = {
        {"add", x + y, 1e-6}, {"sub", x - y, 1e-6}, {"mul", x * y, 1e-6}, {"div", x / y, 1e-6},
        {"pow", power(pos, y), 1e-5}, {"maximum", maximum(x, y), 0}, {"minimum", minimum(x, y), 0},
        {"floor_divide", floor_divide(x, y), 0}, {"remainder", remainder(x, y), 1e-6},
        {"arctan2", arctan2(x, y), 1e-6}, {"exp", exp(x), 1e-5}, {"log", log(pos), 1e-6},
        {"log10", log10(pos), 1e-6}, {"sqrt", sqrt(pos), 1e-6}, {"rsqrt", rsqrt(pos), 1e-5},
        {"tanh", tanh(x), 1e-6}, {"sin", sin(x), 1e-6}, {"cos", cos(x), 1e-6}, {"abs", abs(x), 0},
        {"square", square(x), 1e-6}, {"floor", floor(x), 0}, {"ceil", ceil(x), 0},
        {"round", round(x * 3.0), 0}, {"sign", sign(x), 0}, {"sigmoid", sigmoid(x), 1e-6},
        {"erf", erf(x), 1e-6}, {"gelu", gelu(x), 1e-6}, {"gelu_tanh", gelu_approx(x), 1e-6},
        {"silu", silu(x), 1e-6}, {"mish", mish(x), 1e-6}, {"softplus", softplus(x), 1e-6},
        {"elu", elu(x), 1e-6}, {"relu6", relu6(x), 0}, {"leaky_relu", leaky_relu(x), 1e-7},
        {"erfinv", erfinv(x / 2.5), 1e-5}, {"greater", greater(x, y), 0},
        {"equal_int", equal(astype(round(x), Dtype::i32), scalar(1, Dtype::i32)), 0},
        {"where", where(greater(x, y), x, y), 0}, {"clip", clip(x, -0.5, 0.75), 0},
        {"sum_all", sum(x), 1e-4}, {"sum_1", sum(x, 1), 1e-5}, {"sum_02", sum(x, {0, 2}), 1e-4},
        {"mean_2", mean(x, 2), 1e-6}, {"var_1", var(x, 1), 1e-5}, {"var_all", var(x), 1e-5},
        {"max_0", max(x, 0), 0}, {"min_2", min(x, 2), 0}, {"prod_1", prod(x, {1}), 1e-5},
        {"argmax_2", argmax(x, 2), 0}, {"argmin_1", argmin(x, 1), 0},
        {"logsumexp_2", logsumexp(x, 2), 1e-5}, {"softmax_1", softmax(x, 1), 1e-6},
        {"log_softmax_2", log_softmax(x, 2), 1e-5}, {"cumsum_1", cumsum(x, 1), 1e-5},
        {"cumsum_rev_2", cumsum(x, 2, true), 1e-5}, {"sort_2", sort(x, 2), 0}, {"argsort_1", argsort(x, 1), 0},
        {"norm_2", l2_norm(x, {2}), 1e-5},
        {"exp_transposed", exp(transpose(x, {2, 0, 1})), 1e-5},
        {"add_strided", slice(slice(x, 1, 0, 7, 2), 2, 1, 9, 3) + slice(y, 0, 0, 7, 2), 1e-6},
        {"sum_transposed_0", sum(transpose(x, {2, 0, 1}), 0), 1e-5},
    };
    for (auto const& c : cases) {
        Tensor want = g[std::string("out.") + c.key];
        EXPECT_EQ(c.got.dtype(), want.dtype()) << c.key;
        expect_close(c.got, want, c.key, 1e-5, c.atol);
    }
}

TEST(TensorGolden, Conversions) {
    Golden g("tensor_conversions.safetensors");
    Tensor v = g["in.values"];
    expect_close(astype(astype(v, Dtype::f16), Dtype::f32), g["out.f16"], "f16", 0, 0);
    expect_close(astype(astype(v, Dtype::bf16), Dtype::f32), g["out.bf16"], "bf16", 0, 0);
    Tensor ints = from_vector<float>({-3.7f, 2.9f, -0.5f, 100.2f}, {4});
    EXPECT_EQ(astype(ints, Dtype::i32).to_vector<int32_t>(), g["out.i32"].to_vector<int32_t>());
}

TEST(TensorGolden, Matmul) {
    Golden g("tensor_linalg.safetensors");
    expect_close(matmul(g["in.a"], g["in.b"]), g["out.batched"], "batched", 1e-5, 1e-5);
    expect_close(matmul(g["in.x"], g["in.w"]), g["out.x_w"], "x_w", 1e-5, 1e-4);
    expect_close(matmul(g["in.wv"], g["in.v"]), g["out.wv_v"], "gemv", 1e-5, 1e-4);
    expect_close(matmul(transpose(contiguous(transpose(slice(g["in.x"], 0, 0, 1)))), g["in.w"]),
                 expand_dims(g["out.wT"], 0), "transposed view", 1e-5, 1e-4);
}

TEST(TensorGolden, NormsRopeAttention) {
    Golden g("tensor_nn.safetensors");
    Tensor x = g["in.x"], w = g["in.w"], b = g["in.b"];
    expect_close(layer_norm(x, w, b, 1e-5), g["out.layer_norm"], "layer_norm", 1e-5, 1e-5);
    expect_close(layer_norm(x, {}, {}, 1e-6), g["out.layer_norm_plain"], "layer_norm_plain", 1e-5, 1e-5);
    expect_close(rms_norm(x, w, 1e-6), g["out.rms_norm"], "rms_norm", 1e-5, 1e-5);
    expect_close(group_norm(x, 4, w, b, 1e-5), g["out.group_norm"], "group_norm", 1e-5, 1e-5);
    expect_close(batch_norm(x, g["in.running_mean"], g["in.running_var"], w, b, 1e-5), g["out.batch_norm"],
                 "batch_norm", 1e-5, 1e-5);
    Tensor rx = g["in.rope_x"];
    expect_close(rope(rx, 12, false, 10000.0, 1.0, 5), g["out.rope"], "rope", 1e-5, 1e-5);
    expect_close(rope(rx, 16, true, 500.0, 0.5, 0), g["out.rope_traditional"], "rope_traditional", 1e-5, 1e-5);
    Tensor q = g["in.q"], k = g["in.k"], v = g["in.v"];
    expect_close(scaled_dot_product_attention(q, k, v, 0.35), g["out.sdpa"], "sdpa", 1e-5, 2e-6);
    expect_close(scaled_dot_product_attention(q, k, v, 0.35, AttentionMask::causal()), g["out.sdpa_causal"],
                 "sdpa_causal", 1e-5, 2e-6);
    expect_close(scaled_dot_product_attention(q, k, v, 0.35, AttentionMask::from(g["in.bool_mask"])),
                 g["out.sdpa_bool"], "sdpa_bool", 1e-5, 2e-6);
    expect_close(scaled_dot_product_attention(q, k, v, 0.35, AttentionMask::from(g["in.add_mask"])),
                 g["out.sdpa_additive"], "sdpa_additive", 1e-5, 2e-6);
}

TEST(TensorGolden, ConvolutionsAndLstm) {
    Golden g("tensor_nn.safetensors");
    Tensor cx = g["in.cx"];
    expect_close(conv1d(cx, g["in.cw"], 1, 1), g["out.conv1d_s1p1"], "conv1d_s1p1", 1e-5, 1e-5);
    expect_close(conv1d(cx, g["in.cw"], 2, 1), g["out.conv1d_s2p1"], "conv1d_s2p1", 1e-5, 1e-5);
    expect_close(conv1d(cx, g["in.cwg"], 1, 2, 2, 2), g["out.conv1d_d2g2"], "conv1d_d2g2", 1e-5, 1e-5);
    expect_close(conv1d(cx, g["in.dw"], 3, 3, 1, 6), g["out.conv1d_depthwise"], "conv1d_depthwise", 1e-5, 1e-5);
    expect_close(conv2d(g["in.x2"], g["in.w2"], {2, 1}, {1, 1}), g["out.conv2d"], "conv2d", 1e-5, 1e-5);
    expect_close(conv_transpose1d(cx, g["in.tw"], 3, 2), g["out.conv_transpose1d"], "conv_transpose1d", 1e-5, 1e-5);
    expect_close(conv_transpose1d(cx, g["in.twg"], 2, 1, 1, 1, 2), g["out.conv_transpose1d_g2"],
                 "conv_transpose1d_g2", 1e-5, 1e-5);
    auto [hs, cs] = lstm(cx, g["in.lstm_wx"], g["in.lstm_wh"], g["in.lstm_bias"]);
    expect_close(hs, g["out.lstm_h"], "lstm_h", 1e-5, 1e-5);
    expect_close(squeeze(slice(cs, 1, -1, INT64_MAX), 1), g["out.lstm_c_last"], "lstm_c", 1e-5, 1e-5);
}

TEST(TensorGolden, QuantizedMatmulAndDequantize) {
    Golden g("tensor_quantized.safetensors");
    Tensor x = g["in.x"];
    for (int bits : {4, 8}) {
        QuantizedWeight q{g["in.w" + std::to_string(bits)], g["in.s" + std::to_string(bits)],
                          g["in.b" + std::to_string(bits)], bits == 4 ? 64 : 32, bits, QuantMode::affine};
        ASSERT_TRUE(validate_quantized(q, "w"));
        expect_close(dequantize(q), g["out.deq" + std::to_string(bits)], "dequantize", 1e-6, 1e-6);
        expect_close(quantized_matmul(x, q), g["out.qmm" + std::to_string(bits)], "quantized_matmul", 1e-5, 1e-4);
        expect_close(quantized_matmul(slice(x, 0, 0, 1), q), slice(g["out.qmm" + std::to_string(bits)], 0, 0, 1),
                     "quantized_matvec", 1e-5, 1e-4);
    }
    QuantizedWeight mx{g["in.wmx"], g["in.smx"], {}, 32, 4, QuantMode::mxfp4};
    ASSERT_TRUE(validate_quantized(mx, "mx"));
    expect_close(dequantize(mx), g["out.deqmx"], "mxfp4 dequantize", 0, 0);
    expect_close(quantized_matmul(x, mx), g["out.qmmmx"], "mxfp4 matmul", 1e-5, 1e-3);
}

TEST(TensorGolden, FourierTransforms) {
    Golden g("tensor_fft.safetensors");
    Tensor x = g["in.x"], lng = g["in.long"];
    Tensor z = complex_from(g["in.z_re"], g["in.z_im"]);
    Tensor r400 = rfft(x, 400);
    EXPECT_EQ(r400.dtype(), Dtype::c64);
    expect_close(real(r400), g["out.rfft400_re"], "rfft400 re", 1e-5, 2e-4);
    expect_close(imag(r400), g["out.rfft400_im"], "rfft400 im", 1e-5, 2e-4);
    Tensor r1920 = rfft(lng, 1920);  // zero-padded
    expect_close(real(r1920), g["out.rfft1920_re"], "rfft1920 re", 1e-5, 5e-4);
    expect_close(imag(r1920), g["out.rfft1920_im"], "rfft1920 im", 1e-5, 5e-4);
    expect_close(real(rfft(lng, 512)), g["out.rfft512_re"], "rfft512 (cropped)", 1e-5, 2e-4);
    expect_close(irfft(r400, 400), g["out.irfft400"], "irfft400", 1e-5, 1e-5);
    expect_close(real(fft(z, -1, 1)), g["out.fft16_re"], "fft16 re", 1e-5, 1e-5);
    expect_close(imag(fft(z, -1, 1)), g["out.fft16_im"], "fft16 im", 1e-5, 1e-5);
    expect_close(real(ifft(z, -1, 1)), g["out.ifft16_re"], "ifft16 re", 1e-5, 1e-6);
    expect_close(imag(ifft(z, -1, 1)), g["out.ifft16_im"], "ifft16 im", 1e-5, 1e-6);
    // irfft leaves its input alone (FFTW's c2r overwrites the buffer it is given).
    Tensor before = copy(r400);
    irfft(r400, 400);
    EXPECT_TRUE(allclose(abs_squared(r400), abs_squared(before), 0, 0));
}

TEST(TensorGolden, NpzStoredAndDeflated) {
    for (char const* file : {"tensor_arrays.npz", "tensor_arrays_compressed.npz"}) {
        auto r = read_npz(golden_path(file));
        ASSERT_TRUE(r.has_value()) << r.error();
        auto& m = *r;
        ASSERT_EQ(m.size(), 4u) << file;
        EXPECT_EQ(m["a"].shape(), (Shape{3, 4}));
        EXPECT_NEAR(m["a"].to_vector<float>()[5], 5.0f / 7, 1e-7);
        EXPECT_EQ(m["h"].dtype(), Dtype::f16);
        EXPECT_EQ(astype(m["h"], Dtype::f32).to_vector<float>()[0], -2.5f);
        EXPECT_EQ(m["i"].to_vector<int64_t>()[3], int64_t(1) << 40);
        EXPECT_EQ(m["fortran"].to_vector<float>(), (std::vector<float>{0, 1, 2, 3, 4, 5})) << file;
    }
}

}  // namespace
}  // namespace platform::tensor
