#include "tarnik/vocos/mel.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/tensor/fft.h"
#include "platform/tensor/npz.h"
#include "platform/tensor/ops.h"

namespace tarnik::vocos {

namespace tn = platform::tensor;
using platform::fail;
using platform::Result;

namespace {

double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// A filter table is at most a few megabytes; anything larger is not one.
constexpr std::size_t kMaxFilterBankBytes = 64 << 20;

}  // namespace

tn::Tensor mel_filter_bank(int sample_rate_hz, int n_fft, int n_mels) {
    int const bins = n_fft / 2 + 1;
    double const top = sample_rate_hz / 2.0;
    std::vector<double> freqs(bins), points(n_mels + 2);
    for (int i = 0; i < bins; ++i) freqs[i] = bins == 1 ? 0.0 : top * i / (bins - 1);
    double const m_max = hz_to_mel(top);
    for (int i = 0; i < n_mels + 2; ++i) points[i] = mel_to_hz(m_max * i / (n_mels + 1));
    std::vector<float> table(size_t(n_mels) * bins);
    for (int m = 0; m < n_mels; ++m) {
        double const lower = points[m + 1] - points[m], upper = points[m + 2] - points[m + 1];
        for (int f = 0; f < bins; ++f) {
            double const down = (freqs[f] - points[m]) / lower;
            double const up = (points[m + 2] - freqs[f]) / upper;
            table[size_t(m) * bins + f] = float(std::max(0.0, std::min(down, up)));
        }
    }
    return tn::from_vector(table, {n_mels, bins});
}

Result<tn::Tensor> load_filter_bank(std::filesystem::path const& path, int n_mels, int n_fft) {
    std::string bytes = TRY(platform::fs::read_file(path, {.max_bytes = kMaxFilterBankBytes}));
    auto table = tn::parse_npy(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), path.string());
    if (!table) return fail("Mel filter bank {} is not a readable .npy file: {}", path.string(), table.error());
    tn::Shape const expected{n_mels, n_fft / 2 + 1};
    if (!tn::is_floating(table->dtype()) || table->shape() != expected)
        return fail("Mel filter bank {} holds {} {}, expected float {}", path.string(), tn::dtype_name(table->dtype()),
                    tn::shape_string(table->shape()), tn::shape_string(expected));
    tn::Tensor out = tn::contiguous(tn::astype(*table, tn::Dtype::f32));
    for (float v : out.to_vector<float>())
        if (!std::isfinite(v)) return fail("Mel filter bank {} holds a value that is not finite", path.string());
    return out;
}

std::string encode_npy(tn::Tensor const& table) {
    std::string shape;
    for (int64_t d : table.shape()) shape += std::to_string(d) + ", ";
    if (table.ndim() > 1) shape.erase(shape.size() - 2);
    else if (table.ndim() == 1) shape.erase(shape.size() - 1);
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + shape + "), }";
    // Magic, version 1.0, a 2-byte header length; the header is padded with spaces and ends in a
    // newline so the data starts on a 64-byte boundary.
    size_t const unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::string out("\x93NUMPY\x01\x00", 8);
    out += char(header.size() & 0xff);
    out += char(header.size() >> 8);
    out += header;
    std::vector<float> values = tn::astype(table, tn::Dtype::f32).to_vector<float>();
    out.append(reinterpret_cast<char const*>(values.data()), values.size() * sizeof(float));
    return out;
}

tn::Tensor hann_window(int length) {
    std::vector<float> w(length);
    for (int i = 0; i < length; ++i) w[i] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / length));
    return tn::from_vector(w);
}

Result<tn::Tensor> log_mel_spectrogram(tn::Tensor const& samples, tn::Tensor const& filter_bank, int n_fft,
                                       int hop_length) {
    int64_t const n = samples.size();
    int const half = n_fft / 2;
    if (n <= half)
        return fail("Audio of {} samples is too short for mel features (more than {} are needed)", n, half);
    tn::Tensor x = tn::contiguous(tn::astype(tn::reshape(samples, {n}), tn::Dtype::f32));
    tn::Tensor padded = tn::contiguous(tn::pad_reflect(x, 0, half, half));
    int64_t const frames = 1 + n / hop_length;
    tn::Tensor framed = tn::as_strided(padded, {frames, n_fft}, {hop_length, 1}, 0);
    tn::Tensor spectrum = tn::rfft(tn::multiply(framed, hann_window(n_fft)), n_fft, -1);
    tn::Tensor magnitude = tn::sqrt(tn::abs_squared(spectrum));
    tn::Tensor mel = tn::matmul(magnitude, tn::transpose(filter_bank));
    return tn::log(tn::clip(mel, 1e-5, std::nullopt));
}

}  // namespace tarnik::vocos
