#pragma once

// The Whisper log-mel input: [1, n_mels, 3000] from one window of 16 kHz samples.

#include <cstddef>
#include <vector>

#include "morvel/audio/device.h"
#include "platform/tensor/tensor.h"

namespace morvel::audio::mel_stuff {

struct SpectrogramParams {
    size_t n_fft = 400;       // frame and window length (even, >= 2)
    size_t hop_length = 160;  // frame step (>= 1)
    size_t n_mels = 80;
};

// The number of frames of the encoder input.
inline constexpr int64_t kFrames = 3000;

// Log-mel spectrogram of samples [L] (element type f32 or f16; the result has the same type):
// Hann-windowed centred STFT ("reflect"), power, the last frame dropped, mel (n_mels x K
// row-major, K = n_fft/2 + 1) times power, log10 floored at the maximum minus 8, (x + 4) / 4, then
// cut or zero-extended to 3000 frames. Parameters and matrix shape are the caller's duty.
platform::tensor::Tensor log_mel_spectrogram_t(platform::tensor::Tensor const& samples,
                                               SpectrogramParams const& params,
                                               std::vector<float> mel_filters,
                                               Device device = Device{Backend::wgpu});

}  // namespace morvel::audio::mel_stuff
