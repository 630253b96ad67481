#include "tarnik/chatterbox/dsp.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/base/result.h"

namespace tarnik::chatterbox {

namespace tn = platform::tensor;

namespace {

// The single-precision 2*pi the windows use: one unit in the last place below the rounded value.
constexpr float kTwoPi = 6.283185f;
constexpr float kMelFloor = 1e-5f;
constexpr float kFbankFloor = 1.1920929e-07f;

// `num` evenly spaced values from start to stop (both included), computed in double and narrowed.
std::vector<float> linspace_f32(double start, double stop, int64_t num) {
    std::vector<float> out(size_t(std::max<int64_t>(num, 0)));
    if (num == 1) out[0] = float(start);
    for (int64_t i = 0; num > 1 && i < num; ++i) out[size_t(i)] = float(start + (stop - start) * double(i) / double(num - 1));
    return out;
}

float mel_to_hz_f32(float m, bool htk) {
    if (htk) return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
    if (m >= 15.0f) return 1000.0f * std::exp(0.06875177f * (m - 15.0f));
    return 0.0f + 66.666664f * m;
}

// Triangles rising from edge j to j + 1 and falling to j + 2, linear in hertz: [bins][bands].
std::vector<float> triangles(std::vector<float> const& bin_hz, std::vector<float> const& edge_hz, int64_t bands) {
    std::vector<float> w(bin_hz.size() * size_t(bands), 0.0f);
    for (size_t i = 0; i < bin_hz.size(); ++i) {
        for (int64_t j = 0; j < bands; ++j) {
            float const lower = -(edge_hz[size_t(j)] - bin_hz[i]) / (edge_hz[size_t(j) + 1] - edge_hz[size_t(j)]);
            float const upper = (edge_hz[size_t(j) + 2] - bin_hz[i]) / (edge_hz[size_t(j) + 2] - edge_hz[size_t(j) + 1]);
            w[i * size_t(bands) + size_t(j)] = std::max(0.0f, std::min(lower, upper));
        }
    }
    return w;
}

// One row of samples as f32 values.
std::vector<float> row_values(Tensor const& rows, int64_t b) {
    return tn::astype(tn::slice(rows, 0, b, b + 1), tn::Dtype::f32).to_vector<float>();
}

// numpy's "reflect" of one row by p samples at both ends: the mirror image leaves the edge sample
// out and, for p >= n, reflects again at the far end (period 2 (n - 1)). Needs n >= 1.
std::vector<float> mirror(std::vector<float> const& x, int64_t p) {
    int64_t const n = int64_t(x.size());
    int64_t const period = 2 * (n - 1);
    std::vector<float> out(static_cast<size_t>(n + 2 * p));
    for (int64_t i = -p; i < n + p; ++i) {
        int64_t j = 0;
        if (period > 0) {
            j = ((i % period) + period) % period;
            if (j >= n) j = period - j;
        }
        out[size_t(i + p)] = x[size_t(j)];
    }
    return out;
}

}  // namespace

namespace ChatterboxDSP {

double hzToMel(double hz, std::string_view mel_scale) {
    if (mel_scale == "htk") return 2595.0 * std::log10(1.0 + hz / 700.0);
    if (hz < 1000.0) return hz / 66.66666666666667;
    return 14.999999999999998 + std::log(hz / 1000.0) / 0.06875177742094912;
}

Tensor melToHz(Tensor const& mels, std::string_view mel_scale) {
    bool const htk = mel_scale == "htk";
    std::vector<float> m = tn::astype(mels, tn::Dtype::f32).to_vector<float>();
    for (float& v : m) v = mel_to_hz_f32(v, htk);
    Tensor out = tn::from_vector<float>(m, mels.shape());
    return tn::is_floating(mels.dtype()) ? tn::astype(out, mels.dtype()) : out;
}

Tensor melFilters(int sample_rate, int n_fft, int n_mels, float f_min, std::optional<float> f_max,
                  std::optional<std::string> const& norm, std::string_view mel_scale) {
    int64_t const n_freqs = n_fft / 2 + 1;
    std::vector<float> const bins = linspace_f32(0.0, double(sample_rate / 2), n_freqs);
    float const m_min = float(hzToMel(f_min, mel_scale));
    float const m_max = float(hzToMel(f_max ? double(*f_max) : sample_rate * 0.5, mel_scale));
    std::vector<float> edges = linspace_f32(m_min, m_max, n_mels + 2);
    bool const htk = mel_scale == "htk";
    for (float& e : edges) e = mel_to_hz_f32(e, htk);
    std::vector<float> w = triangles(bins, edges, n_mels);
    if (norm && *norm == "slaney") {
        for (int64_t j = 0; j < n_mels; ++j) {
            float const scale = 2.0f / (edges[size_t(j) + 2] - edges[size_t(j)]);
            for (int64_t i = 0; i < n_freqs; ++i) w[size_t(i * n_mels + j)] *= scale;
        }
    }
    return tn::contiguous(tn::transpose(tn::from_vector<float>(w, {n_freqs, n_mels})));
}

Tensor hanning(int size, bool periodic) {
    if (size <= 0) return tn::zeros({0});
    if (size == 1 && !periodic) return tn::ones({1});
    float const n = float(periodic ? size : size - 1);
    std::vector<float> w(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) w[size_t(i)] = (1.0f - std::cos(float(i) * kTwoPi / n)) * 0.5f;
    return tn::from_vector<float>(w);
}

Tensor computeMelSpectrogram(Tensor const& samples, int n_fft, int num_mels, int sampling_rate, int hop_size,
                             int win_size, int fmin, int fmax, bool center) {
    Tensor const rows = samples.ndim() == 1 ? tn::expand_dims(samples, 0) : samples;
    VERIFY(rows.ndim() == 2 && n_fft > 0 && hop_size > 0 && win_size <= n_fft);
    int64_t const batch = rows.shape(0);
    int64_t const pad1 = (n_fft - hop_size) / 2;
    int64_t const pad2 = center ? n_fft / 2 : 0;
    int64_t const n = rows.shape(1);
    int64_t const padded = n + 2 * pad1 + 2 * pad2;
    int64_t const frames = n > 0 && padded >= n_fft ? (padded - n_fft) / hop_size + 1 : 0;
    int64_t const n_bins = n_fft / 2 + 1;
    if (frames == 0) return tn::zeros({batch, num_mels, 0});

    std::vector<float> window(size_t(n_fft), 0.0f);
    std::vector<float> const hann = hanning(win_size, false).to_vector<float>();
    std::copy(hann.begin(), hann.end(), window.begin());

    Tensor framed = tn::empty({batch, frames, n_fft});
    float* out = framed.data<float>();
    for (int64_t b = 0; b < batch; ++b) {
        std::vector<float> row = row_values(rows, b);
        // The second mirror reflects the first one's result, as two reflectPad2d calls would.
        if (pad1 > 0) row = mirror(row, pad1);
        if (pad2 > 0) row = mirror(row, pad2);
        for (int64_t f = 0; f < frames; ++f) {
            float* dst = out + (b * frames + f) * n_fft;
            for (int64_t k = 0; k < n_fft; ++k) dst[k] = row[size_t(f * hop_size + k)] * window[size_t(k)];
        }
    }
    Tensor magnitude = tn::sqrt(tn::abs_squared(tn::rfft(framed, n_fft, -1)));
    Tensor filters = melFilters(sampling_rate, n_fft, num_mels, float(fmin), float(fmax), std::string("slaney"), "slaney");
    VERIFY(filters.shape(1) == n_bins);
    Tensor mel = tn::matmul(magnitude, tn::transpose(filters));
    return tn::log(tn::maximum(tn::swapaxes(mel, 1, 2), tn::scalar(kMelFloor)));
}

}  // namespace ChatterboxDSP

Tensor reflectPad2d(Tensor const& samples, int64_t padAmount) {
    if (padAmount == 0) return samples;
    VERIFY(samples.ndim() == 2 && padAmount > 0 && samples.shape(1) >= 1);
    int64_t const batch = samples.shape(0);
    int64_t const width = samples.shape(1) + 2 * padAmount;
    std::vector<float> out;
    out.reserve(size_t(batch * width));
    for (int64_t b = 0; b < batch; ++b) {
        std::vector<float> row = mirror(row_values(samples, b), padAmount);
        out.insert(out.end(), row.begin(), row.end());
    }
    Tensor padded = tn::from_vector<float>(out, {batch, width});
    return tn::is_floating(samples.dtype()) ? tn::astype(padded, samples.dtype()) : padded;
}

Tensor poveyWindow(int size) {
    if (size <= 1) return size == 1 ? tn::ones({1}) : tn::zeros({0});
    std::vector<float> w(static_cast<size_t>(size));
    float const n = float(size - 1);
    for (int k = 0; k < size; ++k)
        w[size_t(k)] = std::pow(0.5f - 0.5f * std::cos(kTwoPi * float(k) / n), 0.85f);
    return tn::from_vector<float>(w);
}

Tensor kaldiFbank(Tensor const& audio, int sample_rate, int num_mel_bins, float frame_length_ms, float frame_shift_ms) {
    std::vector<float> const x = tn::astype(tn::flatten(audio), tn::Dtype::f32).to_vector<float>();
    int64_t const window = int64_t(double(frame_length_ms) * sample_rate / 1000.0);
    int64_t const shift = int64_t(double(frame_shift_ms) * sample_rate / 1000.0);
    VERIFY(window > 0 && shift > 0 && num_mel_bins > 0);
    int64_t fft_len = 1;
    while (fft_len < window) fft_len *= 2;
    int64_t const n = int64_t(x.size());
    int64_t const frames = std::max<int64_t>(1 + (n - window) / shift, 1);

    std::vector<float> const povey = poveyWindow(int(window)).to_vector<float>();
    Tensor framed = tn::zeros({frames, fft_len});
    float* out = framed.data<float>();
    std::vector<float> frame(static_cast<size_t>(window));
    for (int64_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (int64_t k = 0; k < window; ++k) {
            int64_t const i = f * shift + k;
            frame[size_t(k)] = i < n ? x[size_t(i)] : 0.0f;
            sum += frame[size_t(k)];
        }
        float const mean = float(sum / double(window));
        for (float& v : frame) v -= mean;
        for (int64_t k = window - 1; k >= 1; --k) frame[size_t(k)] -= 0.97f * frame[size_t(k) - 1];
        for (int64_t k = 0; k < window; ++k) out[f * fft_len + k] = frame[size_t(k)] * povey[size_t(k)];
    }
    Tensor power = tn::abs_squared(tn::rfft(framed, fft_len, -1));

    int64_t const n_bins = fft_len / 2 + 1;
    std::vector<float> const bins = linspace_f32(0.0, double(sample_rate / 2), n_bins);
    std::vector<float> edges = linspace_f32(float(ChatterboxDSP::hzToMel(20.0, "htk")),
                                            float(ChatterboxDSP::hzToMel(sample_rate * 0.5, "htk")), num_mel_bins + 2);
    for (float& e : edges) e = mel_to_hz_f32(e, true);
    Tensor filters = tn::from_vector<float>(triangles(bins, edges, num_mel_bins), {n_bins, num_mel_bins});
    return tn::log(tn::maximum(tn::matmul(power, filters), tn::scalar(kFbankFloor)));
}

}  // namespace tarnik::chatterbox
