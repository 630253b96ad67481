#include "platform/onnx/silero_kernels.h"

#include <cmath>
#include <string>

namespace platform::onnx {

namespace {

constexpr int kInput = 576;        // 64 of context and a 512-sample window
constexpr int kReflect = 64;       // reflect padding on the right before the transform
constexpr int kPadded = kInput + kReflect;
constexpr int kTaps = 256;         // transform window
constexpr int kHop = 128;
constexpr int kFrames = (kPadded - kTaps) / kHop + 1;  // 4
constexpr int kBins = 129;
constexpr int kHidden = 128;

// Weights rearranged so every inner loop runs over contiguous output channels: kernel[k][in][out].
struct Conv {
    int in = 0, out = 0, taps = 0, stride = 1, pad = 0;
    std::vector<float> kernel, bias;
};

bool take_conv(Model const& model, std::string const& prefix, int in, int out, int taps, int stride, int pad,
               Conv& conv) {
    auto const* w = model.constant(prefix + ".weight");
    auto const* b = model.constant(prefix + ".bias");
    if (w == nullptr || b == nullptr || w->dtype() != platform::tensor::Dtype::f32 ||
        b->dtype() != platform::tensor::Dtype::f32 || w->shape() != platform::tensor::Shape{out, in, taps} ||
        b->shape() != platform::tensor::Shape{out})
        return false;
    auto v = w->to_vector<float>();
    conv = {in, out, taps, stride, pad, std::vector<float>(v.size()), b->to_vector<float>()};
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i)
            for (int k = 0; k < taps; ++k) conv.kernel[(size_t(k) * in + i) * out + o] = v[(size_t(o) * in + i) * taps + k];
    return true;
}

// x: [length][in] channels-last; y: [out_length][out]; ReLU applied.
int run_conv_relu(Conv const& c, float const* x, int length, float* y) {
    int out_length = (length + 2 * c.pad - c.taps) / c.stride + 1;
    for (int t = 0; t < out_length; ++t) {
        float* row = y + size_t(t) * c.out;
        for (int o = 0; o < c.out; ++o) row[o] = c.bias[size_t(o)];
        for (int k = 0; k < c.taps; ++k) {
            int at = t * c.stride + k - c.pad;
            if (at < 0 || at >= length) continue;
            float const* xin = x + size_t(at) * c.in;
            float const* wk = c.kernel.data() + size_t(k) * c.in * c.out;
            for (int i = 0; i < c.in; ++i) {
                float xv = xin[i];
                float const* wrow = wk + size_t(i) * c.out;
                for (int o = 0; o < c.out; ++o) row[o] += wrow[o] * xv;
            }
        }
        for (int o = 0; o < c.out; ++o) row[o] = row[o] > 0.0f ? row[o] : 0.0f;
    }
    return out_length;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

struct SileroKernels::Weights {
    std::vector<float> basis;  // [tap][2 * bins]
    Conv encoder[4];
    std::vector<float> w_ih, w_hh, bias;  // [in][4 * hidden] in the gate order i, f, g, o
    std::vector<float> head;             // [hidden]
    float head_bias = 0;
};

std::unique_ptr<SileroKernels> SileroKernels::from_model(Model const& model) {
    namespace pt = platform::tensor;
    std::string const p = "If_0_then_branch__Inline_0__";
    auto w = std::make_shared<Weights>();
    auto const* basis = model.constant(p + "stft.forward_basis_buffer");
    if (basis == nullptr || basis->dtype() != pt::Dtype::f32 || basis->shape() != pt::Shape{2 * kBins, 1, kTaps})
        return nullptr;
    auto bv = basis->to_vector<float>();
    w->basis.resize(bv.size());
    for (int o = 0; o < 2 * kBins; ++o)
        for (int k = 0; k < kTaps; ++k) w->basis[size_t(k) * 2 * kBins + o] = bv[size_t(o) * kTaps + k];
    int const ins[4] = {kBins, 128, 64, 64}, outs[4] = {128, 64, 64, kHidden}, strides[4] = {1, 2, 2, 1};
    for (int e = 0; e < 4; ++e)
        if (!take_conv(model, p + "encoder." + std::to_string(e) + ".reparam_conv", ins[e], outs[e], 3, strides[e], 1,
                       w->encoder[e]))
            return nullptr;
    auto matrix = [&](std::string const& name, std::vector<float>& into) {
        auto const* t = model.constant(p + name);
        if (t == nullptr || t->dtype() != pt::Dtype::f32 || t->shape() != pt::Shape{4 * kHidden, kHidden}) return false;
        auto v = t->to_vector<float>();
        into.resize(v.size());
        for (int g = 0; g < 4 * kHidden; ++g)
            for (int i = 0; i < kHidden; ++i) into[size_t(i) * 4 * kHidden + g] = v[size_t(g) * kHidden + i];
        return true;
    };
    if (!matrix("decoder.rnn.weight_ih", w->w_ih) || !matrix("decoder.rnn.weight_hh", w->w_hh)) return nullptr;
    auto const* b_ih = model.constant(p + "decoder.rnn.bias_ih");
    auto const* b_hh = model.constant(p + "decoder.rnn.bias_hh");
    for (auto const* b : {b_ih, b_hh})
        if (b == nullptr || b->dtype() != pt::Dtype::f32 || b->shape() != pt::Shape{4 * kHidden}) return nullptr;
    auto bi = b_ih->to_vector<float>(), bh = b_hh->to_vector<float>();
    w->bias.resize(bi.size());
    for (size_t g = 0; g < bi.size(); ++g) w->bias[g] = bi[g] + bh[g];
    auto const* hw = model.constant(p + "decoder.decoder.2.weight");
    auto const* hb = model.constant(p + "decoder.decoder.2.bias");
    if (hw == nullptr || hb == nullptr || hw->dtype() != pt::Dtype::f32 || hb->dtype() != pt::Dtype::f32 ||
        hw->shape() != pt::Shape{1, kHidden, 1} || hb->shape() != pt::Shape{1})
        return nullptr;
    w->head = hw->to_vector<float>();
    w->head_bias = hb->to_vector<float>()[0];

    std::unique_ptr<SileroKernels> k(new SileroKernels());
    k->m_w = std::move(w);
    k->m_padded.resize(kPadded);
    k->m_spectrum.resize(size_t(kFrames) * 2 * kBins);
    k->m_magnitude.resize(size_t(kFrames) * kBins);
    k->m_a.resize(size_t(kFrames) * 128);
    k->m_b.resize(size_t(kFrames) * 128);
    k->m_gates.resize(4 * kHidden);
    return k;
}

float SileroKernels::step(float const* input, float* state) {
    Weights const& w = *m_w;
    float* padded = m_padded.data();
    std::copy(input, input + kInput, padded);
    for (int i = 0; i < kReflect; ++i) padded[kInput + i] = input[kInput - 2 - i];

    // The transform as one product: every tap updates all frames' bins at once.
    constexpr int kOut = 2 * kBins;
    float* spec = m_spectrum.data();
    std::fill(m_spectrum.begin(), m_spectrum.end(), 0.0f);
    for (int k = 0; k < kTaps; ++k) {
        float const* wk = w.basis.data() + size_t(k) * kOut;
        for (int f = 0; f < kFrames; ++f) {
            float xv = padded[f * kHop + k];
            float* row = spec + size_t(f) * kOut;
            for (int o = 0; o < kOut; ++o) row[o] += wk[o] * xv;
        }
    }
    float* mag = m_magnitude.data();
    for (int f = 0; f < kFrames; ++f)
        for (int c = 0; c < kBins; ++c) {
            float re = spec[size_t(f) * kOut + c], im = spec[size_t(f) * kOut + kBins + c];
            mag[size_t(f) * kBins + c] = std::sqrt(re * re + im * im);
        }

    int length = run_conv_relu(w.encoder[0], mag, kFrames, m_a.data());
    length = run_conv_relu(w.encoder[1], m_a.data(), length, m_b.data());
    length = run_conv_relu(w.encoder[2], m_b.data(), length, m_a.data());
    length = run_conv_relu(w.encoder[3], m_a.data(), length, m_b.data());
    // One frame is left for 576 samples; the recurrent cell reads it.
    float const* x = m_b.data();

    float* h = state;
    float* c = state + kHidden;
    float* gates = m_gates.data();
    std::copy(w.bias.begin(), w.bias.end(), gates);
    for (int i = 0; i < kHidden; ++i) {
        float xv = x[i], hv = h[i];
        float const* wi = w.w_ih.data() + size_t(i) * 4 * kHidden;
        float const* wh = w.w_hh.data() + size_t(i) * 4 * kHidden;
        for (int g = 0; g < 4 * kHidden; ++g) gates[g] += wi[g] * xv + wh[g] * hv;
    }
    float logit = w.head_bias;
    for (int j = 0; j < kHidden; ++j) {
        float in_gate = sigmoid(gates[j]), forget = sigmoid(gates[kHidden + j]);
        float cell = std::tanh(gates[2 * kHidden + j]), out_gate = sigmoid(gates[3 * kHidden + j]);
        c[j] = forget * c[j] + in_gate * cell;
        h[j] = out_gate * std::tanh(c[j]);
        logit += w.head[size_t(j)] * (h[j] > 0.0f ? h[j] : 0.0f);
    }
    return sigmoid(logit);
}

}  // namespace platform::onnx
