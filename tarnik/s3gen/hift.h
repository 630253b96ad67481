#pragma once

// The HiFT vocoder: an F0 predictor, a harmonic-plus-noise sine source, and a generator of
// transposed convolutions and Snake residual blocks fed with the source's 16-point STFT at every
// scale, which predicts log-magnitude and phase for an inverse STFT. 480 samples per mel frame.
// Activations are [B, C, T] at the public calls and channels-last [B, T, C] inside.

#include <functional>
#include <utility>

#include "platform/base/result.h"
#include "platform/tensor/module.h"
#include "platform/tensor/random.h"
#include "tarnik/s3gen/sizes.h"

namespace tarnik::s3gen {

namespace pt = platform::tensor;

// (1 − cos(2π i / n)) / 2 for i = 0 … n − 1, float32.
pt::Tensor s3gen_hifigan_hann_window_periodic(int size);

// x [B, N] -> (real, imag), each [B, n_fft/2 + 1, frames]; reflect-padded by n_fft/2 on both sides.
std::pair<pt::Tensor, pt::Tensor> s3gen_hifigan_stft(pt::Tensor const& x, int n_fft, int hop_length,
                                                     pt::Tensor const& window);
// magnitude, phase [B, n_fft/2 + 1, F] -> [B, (F − 1) · hop]; the magnitude is capped at 100.
pt::Tensor s3gen_hifigan_istft(pt::Tensor const& magnitude, pt::Tensor const& phase, int n_fft,
                               int hop_length, pt::Tensor const& window);

// x + sin²(αx) / α' with the safe divisor α' (1e-4 where |α| < 1e-9, else sign(α)·max(|α|, 1e-4)).
class S3GenHifiGANSnake : public pt::Module {
public:
    explicit S3GenHifiGANSnake(int64_t channels);
    pt::Tensor forward(pt::Tensor const& x) const override;  // [B, T, C]
};

class S3GenHifiGANResBlock : public pt::Module {
public:
    S3GenHifiGANResBlock(int64_t channels, int kernel, std::array<int, 3> const& dilations);
    pt::Tensor forward(pt::Tensor const& x) const override;  // [B, T, C]
};

struct S3GenSineGenOutput {
    pt::Tensor sine_waves;  // [B, harmonics + 1, N]
    pt::Tensor uv;          // [B, 1, N]
    pt::Tensor noise;       // [B, harmonics + 1, N]
};

class S3GenSineGen {
public:
    explicit S3GenSineGen(int harmonic_num, int sampling_rate = S3GEN_SR);
    // f0 [B, 1, N] in Hz; initial phases and noise come from `gen`.
    S3GenSineGenOutput run(pt::Tensor const& f0, pt::random::Generator& gen) const;

    float sine_amp = 0.1f;
    float noise_std = 0.003f;
    float voiced_threshold = 10.0f;

private:
    int m_harmonic_num, m_sampling_rate;
};

class S3GenHifiGANSourceModuleHnNSF : public pt::Module {
public:
    explicit S3GenHifiGANSourceModuleHnNSF(int harmonic_num);
    struct Output {
        pt::Tensor sine_merge, noise, uv;  // [B, N, 1] each
    };
    // f0 upsampled to samples, [B, N, 1].
    Output run(pt::Tensor const& f0, pt::random::Generator& gen) const;

private:
    S3GenSineGen m_sine;
};

class S3GenConvRNNF0Predictor : public pt::Module {
public:
    S3GenConvRNNF0Predictor(int64_t in_channels, int64_t cond_channels);
    // mel [B, 80, T] -> F0 in Hz [B, T], never negative.
    pt::Tensor forward(pt::Tensor const& mel) const override;
};

class S3GenHiFTGenerator : public pt::Module {
public:
    S3GenHiFTGenerator(S3GenHiFTSizes const& sizes, int64_t mel_bins);

    // Installed by the owner: mel frames [B, 80, T] -> F0 [B, T].
    std::function<pt::Tensor(pt::Tensor const&)> f0_predictor;

    // mel [B, 80, T], cache [B, 1, L] (or null) -> (waveform [B, 480·T], source [B, 1, 480·T]).
    Result<std::pair<pt::Tensor, pt::Tensor>> run(pt::Tensor const& speech_feat,
                                                  pt::Tensor const& cache_source,
                                                  pt::random::Generator& gen) const;
    // mel [B, 80, T], excitation [B, 1, 480·T] -> waveform [B, 480·T].
    pt::Tensor decode(pt::Tensor const& x, pt::Tensor const& s) const;

private:
    S3GenHiFTSizes m_sizes;
};

}  // namespace tarnik::s3gen
