#pragma once

#include <filesystem>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/array.h"

// The vocoder's mel front end: HTK-scale triangular filters without area normalisation and the
// log-mel features log(max(fb |STFT|, 1e-5)) of a centred, reflect-padded, periodic-Hann STFT.
namespace tarnik::vocos {

// The filter table [n_mels, n_fft / 2 + 1] for 0 Hz to sample_rate / 2 (f32, computed in f64).
platform::tensor::Tensor mel_filter_bank(int sample_rate_hz, int n_fft, int n_mels);

// A filter-bank file (.npy, f32/f16/f64, [n_mels, n_fft / 2 + 1]); any other shape or a non-finite
// entry is an error naming the file.
platform::Result<platform::tensor::Tensor> load_filter_bank(std::filesystem::path const& path, int n_mels, int n_fft);

// The bytes of a little-endian f32 .npy document holding `table` (C order).
std::string encode_npy(platform::tensor::Tensor const& table);

// The periodic Hann window of `length` (f32).
platform::tensor::Tensor hann_window(int length);

// Log-mel features [frames, n_mels] of mono samples [n] with frames = 1 + n / hop. Fails when the
// clip is too short to reflect-pad (n_fft / 2 samples or fewer).
platform::Result<platform::tensor::Tensor> log_mel_spectrogram(platform::tensor::Tensor const& samples,
                                                               platform::tensor::Tensor const& filter_bank, int n_fft,
                                                               int hop_length);

}  // namespace tarnik::vocos
