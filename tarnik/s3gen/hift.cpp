#include "tarnik/s3gen/hift.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/tensor/fft.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace tarnik::s3gen {

namespace {

pt::Module const& hift_sub(pt::Module const& m, std::string const& name) {
    pt::Module* c = m.child(name);
    TENSOR_CHECK(c != nullptr, "missing child module {}", name);
    return *c;
}

constexpr float kTwoPi = 6.283185f;
constexpr float kPi = 3.1415925f;
constexpr float kLreluSlope = 0.1f;
constexpr float kAudioLimit = 0.99f;

// Channels-last STFT: x [B, N] -> complex [B, F, n/2 + 1].
pt::Tensor stft_frames(pt::Tensor const& x, int n_fft, int hop, pt::Tensor const& window) {
    pt::Tensor padded =
        pt::contiguous(pt::pad_reflect(pt::astype(x, pt::Dtype::f32), 1, n_fft / 2, n_fft / 2));
    int64_t B = padded.shape(0), P = padded.shape(1);
    int64_t F = (P - n_fft) / hop + 1;
    pt::Tensor frames = pt::as_strided(padded, {B, F, n_fft}, {P, hop, 1});
    return pt::rfft(frames * window, n_fft, -1);
}

// Channels-last inverse: magnitude, phase [B, F, n/2 + 1] -> [B, (F − 1) · hop].
pt::Tensor istft_frames(pt::Tensor const& magnitude, pt::Tensor const& phase, int n_fft, int hop,
                        pt::Tensor const& window) {
    pt::Tensor m = pt::minimum(pt::astype(magnitude, pt::Dtype::f32), pt::scalar(100.0));
    pt::Tensor p = pt::astype(phase, pt::Dtype::f32);
    pt::Tensor spec = pt::complex_from(m * pt::cos(p), m * pt::sin(p));
    // The mirrored upper half makes the spectrum Hermitian, so the real part of the full inverse is
    // the real inverse of the lower half.
    pt::Tensor frames = pt::irfft(spec, n_fft, -1) * window;  // [B, F, n]
    int64_t B = frames.shape(0), F = frames.shape(1);
    int64_t W = (F - 1) * hop + n_fft;
    std::vector<int32_t> idx(static_cast<size_t>(B * F * n_fft));
    size_t i = 0;
    for (int64_t b = 0; b < B; ++b)
        for (int64_t f = 0; f < F; ++f)
            for (int k = 0; k < n_fft; ++k) idx[i++] = int32_t(b * W + f * hop + k);
    pt::Tensor index = pt::from_vector(idx);
    pt::Tensor signal = pt::scatter_add(pt::zeros({B * W}), index, pt::reshape(pt::contiguous(frames), {-1}));
    pt::Tensor w2 = pt::reshape(pt::contiguous(pt::broadcast_to(pt::square(window), {1, F, n_fft})), {-1});
    pt::Tensor envelope = pt::scatter_add(pt::zeros({W}), pt::slice(index, 0, 0, F * n_fft), w2);
    signal = pt::reshape(signal, {B, W}) / pt::maximum(envelope, pt::scalar(1e-8));
    return pt::contiguous(pt::slice(signal, 1, n_fft / 2, W - n_fft / 2));
}

}  // namespace

pt::Tensor s3gen_hifigan_hann_window_periodic(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[size_t(i)] = (1.0f - std::cos(kTwoPi * float(i) / float(n))) / 2.0f;
    return pt::from_vector(w);
}

std::pair<pt::Tensor, pt::Tensor> s3gen_hifigan_stft(pt::Tensor const& x, int n_fft, int hop_length,
                                                     pt::Tensor const& window) {
    pt::Tensor z = stft_frames(x, n_fft, hop_length, window);
    return {pt::contiguous(pt::swapaxes(pt::real(z), 1, 2)), pt::contiguous(pt::swapaxes(pt::imag(z), 1, 2))};
}

pt::Tensor s3gen_hifigan_istft(pt::Tensor const& magnitude, pt::Tensor const& phase, int n_fft,
                               int hop_length, pt::Tensor const& window) {
    return istft_frames(pt::swapaxes(magnitude, 1, 2), pt::swapaxes(phase, 1, 2), n_fft, hop_length, window);
}

S3GenHifiGANSnake::S3GenHifiGANSnake(int64_t channels) { add_parameter("alpha", pt::ones({channels})); }

pt::Tensor S3GenHifiGANSnake::forward(pt::Tensor const& x) const {
    pt::Tensor alpha = pt::astype(param("alpha"), x.dtype());
    pt::Tensor mag = pt::abs(alpha);
    pt::Tensor safe = pt::where(pt::less(mag, pt::scalar(1e-9)), 1e-4,
                                pt::sign(alpha) * pt::maximum(mag, pt::scalar(1e-4)));
    return x + pt::reciprocal(safe) * pt::square(pt::sin(alpha * x));
}

S3GenHifiGANResBlock::S3GenHifiGANResBlock(int64_t channels, int kernel,
                                           std::array<int, 3> const& dilations) {
    for (size_t i = 0; i < dilations.size(); ++i) {
        int d = dilations[i];
        add_child("convs1." + std::to_string(i),
                  std::make_shared<pt::Conv1d>(channels, channels, kernel, 1, (kernel * d - d) / 2, d));
    }
    for (size_t i = 0; i < dilations.size(); ++i)
        add_child("convs2." + std::to_string(i),
                  std::make_shared<pt::Conv1d>(channels, channels, kernel, 1, (kernel - 1) / 2));
    for (size_t i = 0; i < dilations.size(); ++i)
        add_child("activations1." + std::to_string(i), std::make_shared<S3GenHifiGANSnake>(channels));
    for (size_t i = 0; i < dilations.size(); ++i)
        add_child("activations2." + std::to_string(i), std::make_shared<S3GenHifiGANSnake>(channels));
}

pt::Tensor S3GenHifiGANResBlock::forward(pt::Tensor const& x_in) const {
    pt::Tensor x = x_in;
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i);
        pt::Tensor t = hift_sub(*this, "activations1." + n)(x);
        t = hift_sub(*this, "convs1." + n)(t);
        t = hift_sub(*this, "activations2." + n)(t);
        t = hift_sub(*this, "convs2." + n)(t);
        x = t + x;
    }
    return x;
}

S3GenSineGen::S3GenSineGen(int harmonic_num, int sampling_rate)
    : m_harmonic_num(harmonic_num), m_sampling_rate(sampling_rate) {}

S3GenSineGenOutput S3GenSineGen::run(pt::Tensor const& f0, pt::random::Generator& gen) const {
    int64_t B = f0.shape(0), N = f0.shape(2), H = m_harmonic_num + 1;
    pt::Tensor h = pt::reshape(pt::arange(1, double(H + 1), 1, f0.dtype()), {1, H, 1});
    pt::Tensor freq = f0 * h / double(m_sampling_rate);  // [B, H, N]
    pt::Tensor c = pt::cumsum(freq, 2);
    pt::Tensor theta = (c - pt::floor(c)) * double(kTwoPi);
    pt::Tensor phase = pt::astype(gen.uniform({B, H, 1}, -double(kPi), double(kPi)), f0.dtype());
    // The fundamental always starts at phase 0.
    pt::Tensor harmonic = pt::reshape(pt::arange(H), {1, H, 1});
    phase = pt::where(pt::less_equal(harmonic, pt::scalar(0.0, pt::Dtype::i32)), 0.0, phase);
    pt::Tensor sines = pt::sin(theta + phase) * double(sine_amp);
    pt::Tensor uv = pt::astype(pt::greater(f0, pt::scalar(voiced_threshold)), pt::Dtype::f32);
    pt::Tensor amp = uv * double(noise_std) + (1.0 - uv) * double(sine_amp / 3.0f);
    pt::Tensor noise = amp * pt::astype(gen.normal({B, H, N}), sines.dtype());
    return {sines * uv + noise, uv, noise};
}

S3GenHifiGANSourceModuleHnNSF::S3GenHifiGANSourceModuleHnNSF(int harmonic_num) : m_sine(harmonic_num) {
    add_child("l_linear", std::make_shared<pt::Linear>(harmonic_num + 1, 1));
}

S3GenHifiGANSourceModuleHnNSF::Output S3GenHifiGANSourceModuleHnNSF::run(pt::Tensor const& f0,
                                                                         pt::random::Generator& gen) const {
    S3GenSineGenOutput s = m_sine.run(pt::contiguous(pt::swapaxes(f0, 1, 2)), gen);
    pt::Tensor waves = pt::swapaxes(s.sine_waves, 1, 2);  // [B, N, H]
    pt::Tensor uv = pt::swapaxes(s.uv, 1, 2);
    pt::Tensor merge = pt::tanh(hift_sub(*this, "l_linear")(waves));
    pt::Tensor noise = gen.normal(uv.shape()) * double(m_sine.sine_amp / 3.0f);
    return {merge, noise, uv};
}

S3GenConvRNNF0Predictor::S3GenConvRNNF0Predictor(int64_t in_channels, int64_t cond_channels) {
    for (int i = 0; i < 5; ++i)
        add_child("condnet." + std::to_string(i),
                  std::make_shared<pt::Conv1d>(i == 0 ? in_channels : cond_channels, cond_channels, 3, 1, 1));
    add_child("classifier", std::make_shared<pt::Linear>(cond_channels, 1));
}

pt::Tensor S3GenConvRNNF0Predictor::forward(pt::Tensor const& mel) const {
    pt::Tensor x = pt::swapaxes(mel, 1, 2);
    for (int i = 0; i < 5; ++i) x = pt::elu(hift_sub(*this, "condnet." + std::to_string(i))(x), 1.0);
    return pt::abs(pt::squeeze(hift_sub(*this, "classifier")(x), 2));
}

S3GenHiFTGenerator::S3GenHiFTGenerator(S3GenHiFTSizes const& s, int64_t mel_bins) : m_sizes(s) {
    int64_t base = s.base_channels;
    int64_t spec = 2 * (s.n_fft / 2 + 1);
    add_child("m_source", std::make_shared<S3GenHifiGANSourceModuleHnNSF>(s.nb_harmonics));
    add_child("conv_pre", std::make_shared<pt::Conv1d>(mel_bins, base, 7, 1, 3));
    for (int i = 0; i < 3; ++i) {
        int u = s.upsample_rates[size_t(i)], k = s.upsample_kernels[size_t(i)];
        add_child("ups." + std::to_string(i),
                  std::make_shared<pt::ConvTranspose1d>(base >> i, base >> (i + 1), k, u, (k - u) / 2));
    }
    // Source factors: the running products of 1 and the rates reversed without their last, reversed
    // again (15, 3, 1), so each stage's source matches its length.
    std::array<int, 3> factor{};
    factor[2] = 1;
    factor[1] = s.upsample_rates[2];
    factor[0] = s.upsample_rates[2] * s.upsample_rates[1];
    for (int i = 0; i < 3; ++i) {
        int u = factor[size_t(i)];
        int64_t out = base >> (i + 1);
        add_child("source_downs." + std::to_string(i),
                  u == 1 ? std::make_shared<pt::Conv1d>(spec, out, 1)
                         : std::make_shared<pt::Conv1d>(spec, out, 2 * u, u, u / 2));
    }
    for (int i = 0; i < 3; ++i)
        add_child("source_resblocks." + std::to_string(i),
                  std::make_shared<S3GenHifiGANResBlock>(
                      base >> (i + 1), s.source_resblock_kernels[size_t(i)], s.resblock_dilations));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            add_child("resblocks." + std::to_string(i * 3 + j),
                      std::make_shared<S3GenHifiGANResBlock>(base >> (i + 1), s.resblock_kernels[size_t(j)],
                                                             s.resblock_dilations));
    add_child("conv_post", std::make_shared<pt::Conv1d>(base >> 3, spec, 7, 1, 3));
    add_parameter("stft_window", s3gen_hifigan_hann_window_periodic(s.n_fft));
}

Result<std::pair<pt::Tensor, pt::Tensor>> S3GenHiFTGenerator::run(pt::Tensor const& speech_feat,
                                                                  pt::Tensor const& cache_source,
                                                                  pt::random::Generator& gen) const {
    TENSOR_CHECK(bool(f0_predictor), "the vocoder has no F0 predictor installed");
    // The STFT of the excitation needs at least one frame of samples to reflect.
    if (speech_feat.ndim() != 3 || speech_feat.shape(2) < 1)
        return std::unexpected(fmt::format("HiFT: no mel frames to turn into audio (mel shape {})",
                                           pt::shape_string(speech_feat.shape())));
    pt::Tensor f0 = f0_predictor(speech_feat);                                           // [B, T]
    pt::Tensor up = pt::expand_dims(pt::repeat(f0, m_sizes.samples_per_frame(), 1), 2);  // [B, N, 1]
    auto const& source = static_cast<S3GenHifiGANSourceModuleHnNSF const&>(hift_sub(*this, "m_source"));
    pt::Tensor s = pt::contiguous(pt::swapaxes(source.run(up, gen).sine_merge, 1, 2));  // [B, 1, N]
    if (cache_source.valid() && cache_source.shape(2) > 0) {
        int64_t L = cache_source.shape(2);
        if (L > s.shape(2))
            return std::unexpected(
                fmt::format("HiFT: the source cache holds {} samples, more than the {} of the excitation", L,
                            s.shape(2)));
        s = pt::concatenate({pt::astype(cache_source, s.dtype()), pt::slice(s, 2, L, s.shape(2))}, 2);
    }
    return std::pair{decode(speech_feat, s), s};
}

pt::Tensor S3GenHiFTGenerator::decode(pt::Tensor const& mel, pt::Tensor const& s) const {
    int n_fft = m_sizes.n_fft, hop = m_sizes.hop_len, bins = n_fft / 2 + 1;
    pt::Tensor const& window = param("stft_window");
    pt::Tensor z = stft_frames(pt::squeeze(s, 1), n_fft, hop, window);   // [B, F, 9]
    pt::Tensor s_stft = pt::concatenate({pt::real(z), pt::imag(z)}, 2);  // [B, F, 18]
    pt::Tensor x = hift_sub(*this, "conv_pre")(pt::swapaxes(mel, 1, 2));
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i);
        x = pt::leaky_relu(x, double(kLreluSlope));
        x = hift_sub(*this, "ups." + n)(x);
        if (i == 2) x = pt::pad_reflect(x, 1, 1, 0);
        pt::Tensor si = hift_sub(*this, "source_resblocks." + n)(hift_sub(*this, "source_downs." + n)(s_stft));
        x = x + si;
        pt::Tensor acc = hift_sub(*this, "resblocks." + std::to_string(i * 3))(x);
        for (int j = 1; j < 3; ++j) acc = acc + hift_sub(*this, "resblocks." + std::to_string(i * 3 + j))(x);
        x = acc / 3.0;
    }
    x = pt::leaky_relu(x, double(kLreluSlope));
    x = hift_sub(*this, "conv_post")(x);  // [B, F, 18]
    pt::Tensor magnitude = pt::exp(pt::slice(x, 2, 0, bins));
    pt::Tensor phase = pt::sin(pt::slice(x, 2, bins, 2 * bins));
    pt::Tensor wave = istft_frames(magnitude, phase, n_fft, hop, window);
    return pt::clip(wave, -double(kAudioLimit), double(kAudioLimit));
}

}  // namespace tarnik::s3gen
