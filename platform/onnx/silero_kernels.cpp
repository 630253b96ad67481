#include "platform/onnx/silero_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
constexpr int kSpectrum = (2 * kBins + 15) / 16 * 16;  // real and imaginary rows, padded for the product
constexpr int kHidden = 128;

// The vector types are only used inside always-inlined helpers, so their ABI never matters.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));

template <class V>
[[gnu::always_inline]] inline V load(float const* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
[[gnu::always_inline]] inline void store(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// y[t][o] = bias[o] + sum_j w[j][o] * cols[t * stride + j] for t < T, with `out` a multiple of 16.
// Two vectors of outputs of every column stay in registers while the weights stream past once.
template <class V, int T>
[[gnu::always_inline]] inline void product_of(float const* w, int inner, int out, float const* bias, float const* cols,
                                              int stride, float* y) {
    constexpr int kWidth = int(sizeof(V) / sizeof(float));
    for (int ob = 0; ob < out; ob += 2 * kWidth) {
        V acc[T][2];
        for (int t = 0; t < T; ++t) {
            acc[t][0] = load<V>(bias + ob);
            acc[t][1] = load<V>(bias + ob + kWidth);
        }
        float const* wp = w + ob;
        for (int j = 0; j < inner; ++j, wp += out) {
            V w0 = load<V>(wp), w1 = load<V>(wp + kWidth);
            for (int t = 0; t < T; ++t) {
                V x = V{} + cols[t * stride + j];
                acc[t][0] += w0 * x;
                acc[t][1] += w1 * x;
            }
        }
        for (int t = 0; t < T; ++t) {
            store<V>(y + size_t(t) * out + ob, acc[t][0]);
            store<V>(y + size_t(t) * out + ob + kWidth, acc[t][1]);
        }
    }
}

template <class V>
[[gnu::always_inline]] inline void product_in(float const* w, int inner, int out, float const* bias, float const* cols,
                                              int stride, int columns, float* y) {
    for (int t = 0; t < columns; t += 4) {
        int n = std::min(4, columns - t);
        float const* c = cols + size_t(t) * stride;
        float* yt = y + size_t(t) * out;
        switch (n) {
        case 1: product_of<V, 1>(w, inner, out, bias, c, stride, yt); break;
        case 2: product_of<V, 2>(w, inner, out, bias, c, stride, yt); break;
        case 3: product_of<V, 3>(w, inner, out, bias, c, stride, yt); break;
        default: product_of<V, 4>(w, inner, out, bias, c, stride, yt); break;
        }
    }
}

// Eight lanes where the processor has them. Multiplies and adds stay separate (no fused
// multiply-add), so both paths give the same bits.
[[gnu::target("avx2")]] void product_avx2(float const* w, int inner, int out, float const* bias, float const* cols,
                                          int stride, int columns, float* y) {
    product_in<v8>(w, inner, out, bias, cols, stride, columns, y);
}
void product_sse(float const* w, int inner, int out, float const* bias, float const* cols, int stride, int columns,
                 float* y) {
    product_in<v4>(w, inner, out, bias, cols, stride, columns, y);
}

void product(float const* w, int inner, int out, float const* bias, float const* cols, int stride, int columns, float* y) {
    static bool const avx2 = __builtin_cpu_supports("avx2");
    (avx2 ? product_avx2 : product_sse)(w, inner, out, bias, cols, stride, columns, y);
}

// A convolution as one product over its unfolded input: weight[(tap * in + channel)][out].
struct Conv {
    int in = 0, out = 0, taps = 0, stride = 1, pad = 0;
    std::vector<float> weight, bias;
};

bool take_conv(Model const& model, std::string const& prefix, int in, int out, int taps, int stride, int pad,
               Conv& conv) {
    auto const* w = model.constant(prefix + ".weight");
    auto const* b = model.constant(prefix + ".bias");
    if (w == nullptr || b == nullptr || w->dtype() != platform::tensor::Dtype::f32 ||
        b->dtype() != platform::tensor::Dtype::f32 || w->shape() != platform::tensor::Shape{out, in, taps} ||
        b->shape() != platform::tensor::Shape{out} || out % 16 != 0)
        return false;
    auto v = w->to_vector<float>();
    conv = {in, out, taps, stride, pad, std::vector<float>(v.size()), b->to_vector<float>()};
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i)
            for (int k = 0; k < taps; ++k) conv.weight[(size_t(k) * in + i) * out + o] = v[(size_t(o) * in + i) * taps + k];
    return true;
}

// x: [length][in] channels-last; y: [out_length][out], ReLU applied; `cols` is scratch.
int run_conv_relu(Conv const& c, float const* x, int length, std::vector<float>& cols, float* y) {
    int out_length = (length + 2 * c.pad - c.taps) / c.stride + 1;
    int inner = c.taps * c.in;
    cols.assign(size_t(out_length) * inner, 0.0f);
    for (int t = 0; t < out_length; ++t)
        for (int k = 0; k < c.taps; ++k) {
            int at = t * c.stride + k - c.pad;
            if (at >= 0 && at < length)
                std::copy_n(x + size_t(at) * c.in, c.in, cols.begin() + std::ptrdiff_t(size_t(t) * inner + size_t(k) * c.in));
        }
    product(c.weight.data(), inner, c.out, c.bias.data(), cols.data(), inner, out_length, y);
    for (size_t i = 0; i < size_t(out_length) * c.out; ++i) y[i] = y[i] > 0.0f ? y[i] : 0.0f;
    return out_length;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

struct SileroKernels::Weights {
    std::vector<float> basis, basis_bias;  // [tap][kSpectrum], zero columns past 2 * bins
    Conv encoder[4];
    std::vector<float> cell, bias;  // [input then hidden][4 * hidden], gates in the order i, f, g, o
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
    w->basis.assign(size_t(kTaps) * kSpectrum, 0.0f);
    w->basis_bias.assign(kSpectrum, 0.0f);
    for (int o = 0; o < 2 * kBins; ++o)
        for (int k = 0; k < kTaps; ++k) w->basis[size_t(k) * kSpectrum + o] = bv[size_t(o) * kTaps + k];
    int const ins[4] = {kBins, 128, 64, 64}, outs[4] = {128, 64, 64, kHidden}, strides[4] = {1, 2, 2, 1};
    for (int e = 0; e < 4; ++e)
        if (!take_conv(model, p + "encoder." + std::to_string(e) + ".reparam_conv", ins[e], outs[e], 3, strides[e], 1,
                       w->encoder[e]))
            return nullptr;
    w->cell.resize(size_t(2 * kHidden) * 4 * kHidden);
    auto matrix = [&](std::string const& name, int first_row) {
        auto const* t = model.constant(p + name);
        if (t == nullptr || t->dtype() != pt::Dtype::f32 || t->shape() != pt::Shape{4 * kHidden, kHidden}) return false;
        auto v = t->to_vector<float>();
        for (int g = 0; g < 4 * kHidden; ++g)
            for (int i = 0; i < kHidden; ++i) w->cell[size_t(first_row + i) * 4 * kHidden + g] = v[size_t(g) * kHidden + i];
        return true;
    };
    if (!matrix("decoder.rnn.weight_ih", 0) || !matrix("decoder.rnn.weight_hh", kHidden)) return nullptr;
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
    k->m_spectrum.resize(size_t(kFrames) * kSpectrum);
    k->m_magnitude.resize(size_t(kFrames) * kBins);
    k->m_a.resize(size_t(kFrames) * 128);
    k->m_b.resize(size_t(kFrames) * 128);
    k->m_gates.resize(4 * kHidden);
    k->m_cell_input.resize(2 * kHidden);
    return k;
}

float SileroKernels::step(float const* input, float* state) {
    Weights const& w = *m_w;
    float* padded = m_padded.data();
    std::copy(input, input + kInput, padded);
    for (int i = 0; i < kReflect; ++i) padded[kInput + i] = input[kInput - 2 - i];

    // The transform as one product: the four frames are overlapping columns of the padded input.
    float* spec = m_spectrum.data();
    product(w.basis.data(), kTaps, kSpectrum, w.basis_bias.data(), padded, kHop, kFrames, spec);
    float* mag = m_magnitude.data();
    for (int f = 0; f < kFrames; ++f)
        for (int c = 0; c < kBins; ++c) {
            float re = spec[size_t(f) * kSpectrum + c], im = spec[size_t(f) * kSpectrum + kBins + c];
            mag[size_t(f) * kBins + c] = std::sqrt(re * re + im * im);
        }

    int length = run_conv_relu(w.encoder[0], mag, kFrames, m_cols, m_a.data());
    length = run_conv_relu(w.encoder[1], m_a.data(), length, m_cols, m_b.data());
    length = run_conv_relu(w.encoder[2], m_b.data(), length, m_cols, m_a.data());
    run_conv_relu(w.encoder[3], m_a.data(), length, m_cols, m_b.data());
    // One frame is left for 576 samples; the recurrent cell reads it with the previous h.
    float* h = state;
    float* c = state + kHidden;
    std::copy_n(m_b.data(), kHidden, m_cell_input.begin());
    std::copy_n(h, kHidden, m_cell_input.begin() + kHidden);
    float* gates = m_gates.data();
    product(w.cell.data(), 2 * kHidden, 4 * kHidden, w.bias.data(), m_cell_input.data(), 2 * kHidden, 1, gates);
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
