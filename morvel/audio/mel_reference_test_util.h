#pragma once

// The Whisper mel filter tables of testdata/morvel_audio and a double-precision log-mel through
// FFTW with the same matrix: the reference the tensor log-mel is checked against.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "morvel/audio/fftw_reference_test_util.h"

namespace morvel::test {

// n_mels x 201 row-major f32 values, or empty when the file is missing.
inline std::vector<float> load_mel_filters(std::filesystem::path const& source_dir, size_t n_mels) {
    auto const path =
        source_dir / "testdata" / "morvel_audio" / fmt::format("mel_filters_{}x201.f32", n_mels);
    std::ifstream in(path, std::ios::binary);
    std::vector<float> v(n_mels * 201);
    if (!in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)))) return {};
    return v;
}

// [n_mels, 3000] row-major: Hann (periodic), centred reflect STFT, power, last frame dropped,
// mel × power, log10 of at least 1e-10, floored at max - 8, (x + 4) / 4, zero frames appended.
inline std::vector<double> reference_log_mel(std::vector<float> const& x, std::vector<float> const& mel,
                                             size_t n_mels, size_t n_fft = 400, size_t hop = 160) {
    size_t const K = n_fft / 2 + 1;
    int64_t const L = int64_t(x.size()), p = int64_t(n_fft / 2);
    std::vector<double> padded;
    for (int64_t k = p; k >= 1; --k) padded.push_back(x[size_t(k)]);
    padded.insert(padded.end(), x.begin(), x.end());
    for (int64_t k = L - 2; k >= L - p - 1; --k) padded.push_back(x[size_t(k)]);
    size_t const F = (padded.size() - n_fft) / hop + 1;
    size_t const T = std::min<size_t>(F - 1, 3000);
    std::vector<double> window(n_fft);
    for (size_t i = 0; i < n_fft; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n_fft));

    std::vector<double> in(n_fft);
    std::vector<cd> out(K);
    fftw_plan plan = fftw_plan_dft_r2c_1d(int(n_fft), in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                          FFTW_ESTIMATE);
    std::vector<double> power(T * K);
    for (size_t f = 0; f < T; ++f) {
        for (size_t j = 0; j < n_fft; ++j) in[j] = padded[f * hop + j] * window[j];
        fftw_execute(plan);
        for (size_t k = 0; k < K; ++k) power[f * K + k] = std::norm(out[k]);
    }
    fftw_destroy_plan(plan);
    std::vector<double> result(n_mels * 3000, 0.0);
    double peak = -INFINITY;
    for (size_t m = 0; m < n_mels; ++m)
        for (size_t f = 0; f < T; ++f) {
            double acc = 0;
            for (size_t k = 0; k < K; ++k) acc += double(mel[m * K + k]) * power[f * K + k];
            double const v = std::log10(std::max(acc, 1e-10));
            result[m * 3000 + f] = v;
            peak = std::max(peak, v);
        }
    for (size_t m = 0; m < n_mels; ++m)
        for (size_t f = 0; f < T; ++f)
            result[m * 3000 + f] = (std::max(result[m * 3000 + f], peak - 8.0) + 4.0) / 4.0;
    return result;
}

}  // namespace morvel::test
