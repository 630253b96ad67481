#include "tarnik/whisper/audio.h"

#include <cmath>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/fs/process_paths.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/bridge/envelope.h"

namespace tarnik::whisper {

namespace stdfs = std::filesystem;

namespace audio_errors {

std::string invalid_mel_filter_shape(int64_t expected_bins, pt::Shape const& actual) {
    return fmt::format("Mel filter shape mismatch. Expected freq bins {}, got shape [{}].", expected_bins,
                       fmt::join(actual, ", "));
}

std::string mel_filters_key_missing(std::string const& key) {
    return fmt::format("Mel filters safetensors is missing expected key '{}'.", key);
}

}  // namespace audio_errors

std::optional<stdfs::path> bundle_resources_dir() {
    auto resources = platform::fs::RESOURCE_DIR.get();
    if (!resources) return std::nullopt;
    return *resources / "tarnik_tarnik.bundle" / "Contents" / "Resources";
}

std::optional<stdfs::path> assets_directory(std::optional<std::string> const& text) {
    if (!text) return std::nullopt;
    std::string path = tarnik::bridge::expand_path(*text);
    if (path.empty()) return std::nullopt;
    return stdfs::path(path);
}

Result<pt::Tensor> mel_filters(int64_t n_mels, std::optional<stdfs::path> const& assets_dir) {
    std::optional<stdfs::path> dir = assets_dir ? assets_dir : bundle_resources_dir();
    if (!dir) return std::unexpected(std::string(audio_errors::kMelFiltersResourceNotFound));
    stdfs::path file = *dir / "mel_filters.safetensors";
    std::error_code ec;
    if (!stdfs::exists(file, ec)) return std::unexpected(std::string(audio_errors::kMelFiltersResourceNotFound));
    auto contents = TRY(pt::read_safetensors(file));
    std::string key = fmt::format("mel_{}", n_mels);
    auto it = contents.tensors.find(key);
    if (it == contents.tensors.end()) return std::unexpected(audio_errors::mel_filters_key_missing(key));
    // A private copy: the table outlives the file's mapping.
    return pt::astype(pt::copy(it->second), pt::Dtype::f32);
}

pt::Tensor const& hann_window() {
    static pt::Tensor const window = [] {
        std::vector<float> w(kNFFT);
        for (int64_t i = 0; i < kNFFT; ++i) {
            float angle = 6.283185f * float(i) / float(kNFFT);
            w[size_t(i)] = 0.5f - 0.5f * std::cos(angle);
        }
        return pt::from_vector(w);
    }();
    return window;
}

Result<pt::Tensor> log_mel_spectrogram(pt::Tensor const& samples_in, pt::Tensor const& filters,
                                       int64_t padding_samples) {
    VERIFY(samples_in.ndim() == 1);
    pt::Tensor x = pt::astype(samples_in, pt::Dtype::f32);
    if (padding_samples > 0) x = pt::pad_axis(x, 0, 0, padding_samples);
    int64_t const m = x.shape(0);
    int64_t const half = kNFFT / 2;
    // Reflection needs a sample beyond each mirror point; shorter signals pass unpadded.
    if (m > half + 1) x = pt::pad_reflect(x, 0, half, half);
    x = pt::contiguous(x);
    int64_t const padded = x.shape(0);
    if (padded < kNFFT) return std::unexpected(std::string(audio_errors::kInputTooShortForSTFT));
    int64_t const frames = (padded - (kNFFT - kHopLength)) / kHopLength;
    pt::Tensor framed = pt::as_strided(x, {frames, kNFFT}, {kHopLength, 1}, 0);
    pt::Tensor spectrum = pt::rfft(pt::multiply(framed, hann_window()), kNFFT, -1);
    if (frames < 2) return std::unexpected(std::string(audio_errors::kInputTooShortForSTFT));
    spectrum = pt::slice(spectrum, 0, 0, frames - 1);
    pt::Tensor power = pt::abs_squared(spectrum);
    int64_t const bins = power.shape(1);
    if (filters.ndim() != 2 || filters.shape(1) != bins)
        return std::unexpected(audio_errors::invalid_mel_filter_shape(bins, filters.shape()));
    pt::Tensor mel = pt::matmul(power, pt::transpose(pt::astype(filters, pt::Dtype::f32)));
    pt::Tensor log_spec = pt::log10(pt::maximum(mel, pt::scalar(1e-10)));
    double top = pt::max(log_spec).item<float>();
    log_spec = pt::maximum(log_spec, pt::scalar(float(top) - 8.0f));
    return (log_spec + 4.0) / 4.0;
}

pt::Tensor pad_or_trim(pt::Tensor const& x, int64_t length, int axis) {
    VERIFY(x.ndim() >= 1 && length >= 0);
    int a = pt::normalize_axis(axis, x.ndim());
    int64_t c = x.shape(a);
    if (c > length) return pt::slice(x, a, 0, length);
    if (c == length) return x;
    return pt::pad_axis(x, a, 0, length - c);
}

pt::Tensor sinusoids(int64_t length, int64_t channels, float max_timescale) {
    VERIFY(channels % 2 == 0 && channels >= 4);
    int64_t h = channels / 2;
    float increment = std::log(max_timescale) / float(h - 1);
    std::vector<float> out(size_t(length * channels));
    std::vector<float> inv(static_cast<size_t>(h));
    for (int64_t k = 0; k < h; ++k) inv[size_t(k)] = std::exp(-increment * float(k));
    for (int64_t p = 0; p < length; ++p) {
        for (int64_t k = 0; k < h; ++k) {
            float t = float(p) * inv[size_t(k)];
            out[size_t(p * channels + k)] = std::sin(t);
            out[size_t(p * channels + h + k)] = std::cos(t);
        }
    }
    return pt::from_vector(out, {length, channels});
}

}  // namespace tarnik::whisper
