#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/tensor.h"

// The recogniser's audio front end: the mel filter table, the log-mel spectrogram on
// platform/tensor, fixed-length padding and the encoder's sinusoidal positions. Its constants fix
// the time grid the rest of the module shares (100 spectrogram frames and 50 encoder positions a
// second, 30-second windows of 3000 frames). Samples come from tarnik/audio's 16 kHz mono reader.
namespace tarnik::whisper {

namespace pt = platform::tensor;
using platform::Result;

inline constexpr double kExpectedSampleRate = 16000.0;
inline constexpr int64_t kNFFT = 400;
inline constexpr int64_t kHopLength = 160;
inline constexpr int64_t kChunkLengthSeconds = 30;
inline constexpr int64_t kNSamples = 480000;
inline constexpr int64_t kNFrames = 3000;
inline constexpr int64_t kNSamplesPerToken = 320;
inline constexpr int64_t kFramesPerSecond = 100;
inline constexpr int64_t kTokensPerSecond = 50;

// The front end's error texts (the file reader's are tarnik/audio's).
namespace audio_errors {
// "Mel filter shape mismatch. Expected freq bins 201, got shape [80, 200]."
std::string invalid_mel_filter_shape(int64_t expected_bins, pt::Shape const& actual);
std::string mel_filters_key_missing(std::string const& key);
inline constexpr char const* kInputTooShortForSTFT =
    "Audio input is too short for STFT with the configured window and hop length.";
inline constexpr char const* kMelFiltersResourceNotFound = "mel_filters.safetensors resource not found in bundle.";
}  // namespace audio_errors

// The runtime's own asset folder: "tarnik_tarnik.bundle/Contents/Resources" under the resource
// directory (platform::fs::RESOURCE_DIR), or nothing when no resource directory is known.
std::optional<std::filesystem::path> bundle_resources_dir();

// `WhisperAssets.directoryURL`: no text or a text empty after "~" expansion gives nothing;
// otherwise the expanded path (its existence is not tested).
std::optional<std::filesystem::path> assets_directory(std::optional<std::string> const& text);

// `melFilters`: the [nMels, 201] table "mel_<nMels>" of "mel_filters.safetensors" in the assets
// directory (only there when one is given) or in the bundle.
Result<pt::Tensor> mel_filters(int64_t n_mels, std::optional<std::filesystem::path> const& assets_dir);

// `logMelSpectrogram`: samples [n] (f32) with `padding_samples` zeros appended, to [frames,
// nMels] f32. floor(m / 160) frames for m >= 202 padded samples.
Result<pt::Tensor> log_mel_spectrogram(pt::Tensor const& samples, pt::Tensor const& filters, int64_t padding_samples);

// `padOrTrim`: exactly `length` entries along `axis` (negative counts from the end); the array
// itself when it already fits, else its first entries or zeros appended.
pt::Tensor pad_or_trim(pt::Tensor const& x, int64_t length, int axis = -1);

// `sinusoids`: [length, channels] f32, sines then cosines (channels even).
pt::Tensor sinusoids(int64_t length, int64_t channels, float max_timescale = 10000.0f);

// The cached periodic Hann window of 400 single-precision values.
pt::Tensor const& hann_window();

}  // namespace tarnik::whisper
