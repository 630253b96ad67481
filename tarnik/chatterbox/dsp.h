#pragma once

// The Chatterbox signal front ends: hertz/mel conversions, a triangular mel filter bank, the Hann
// window and the magnitude log-mel spectrogram (natural log, floor 1e-5), reflection padding, and
// the Kaldi-style filter bank with the Povey window that the speaker encoder uses. They look like
// the Whisper and S3-tokenizer front ends but differ from both (magnitude, not power; ln, not
// log10; no dynamic-range clamp), so they are kept apart. Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/tensor/tensor.h"

namespace tarnik::chatterbox {

using platform::tensor::Tensor;

namespace ChatterboxDSP {

// Hertz to mel in double precision: "htk" selects the HTK scale, any other name the Slaney scale.
double hzToMel(double hz, std::string_view mel_scale);
// Mel to hertz elementwise, with the constants in the array's floating type (f32 for others).
Tensor melToHz(Tensor const& mels, std::string_view mel_scale);
// Triangular filters [n_mels, n_fft / 2 + 1]; `f_max` none means half the sample rate; `norm`
// "slaney" scales each band to unit area, anything else leaves peaks at 1.
Tensor melFilters(int sample_rate, int n_fft, int n_mels, float f_min, std::optional<float> f_max,
                  std::optional<std::string> const& norm, std::string_view mel_scale);
// The Hann window [size] in single precision (symmetric unless `periodic`); size 1 gives [1].
Tensor hanning(int size, bool periodic);
// Natural-log magnitude mel spectrogram of samples [N] or [B, N] -> f32 [B, num_mels, frames].
// A row too short to fill one frame after padding gives zero frames.
Tensor computeMelSpectrogram(Tensor const& samples, int n_fft, int num_mels, int sampling_rate, int hop_size,
                             int win_size, int fmin, int fmax, bool center);

}  // namespace ChatterboxDSP

// Mirrors every row of [B, N] by p samples at both ends, leaving the edge samples out of the
// mirror image -> [B, N + 2p]; p = 0 returns the input itself. A pad wider than N - 1 reflects
// again at the far end (NumPy's "reflect"). Needs N >= 1.
Tensor reflectPad2d(Tensor const& samples, int64_t padAmount);

// The Povey window [size] (Hann raised to 0.85), f32; size 1 gives [1].
Tensor poveyWindow(int size);
// Kaldi-style log filter-bank energies [frames, num_mel_bins] of mono audio (unit axes dropped):
// per-frame DC removal, pre-emphasis 0.97 that leaves each frame's first sample as it is, Povey
// window, power spectrum over the next power of two, HTK triangles from 20 Hz to Nyquist, ln with
// floor FLT_EPSILON. No dither, no energy. Audio shorter than one window is padded with zeros
// (one frame).
Tensor kaldiFbank(Tensor const& audio, int sample_rate, int num_mel_bins, float frame_length_ms, float frame_shift_ms);

}  // namespace tarnik::chatterbox
