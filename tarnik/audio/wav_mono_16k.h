#pragma once

#include <filesystem>
#include <vector>

#include "platform/base/result.h"

// Audio input of the speech jobs, which work on 16 kHz mono samples and leave any conversion to
// the caller: a file in another format is refused, naming what it holds.
namespace tarnik::audio {

// The only sample rate load_wav_mono_16k accepts, in Hz.
inline constexpr double kExpectedSampleRate = 16000.0;

// The samples of a 16 kHz mono audio file (any encoding libav decodes: integer or float PCM WAV,
// FLAC, ...) as 32-bit floats in file order. Nothing is resampled or mixed down. Errors:
// "Expected 16 kHz mono WAV. Got sampleRate=44100.0, channels=2." for any other rate or channel
// count (the rate as the shortest text that reads back, with a fraction digit), "Audio file is
// empty." for a file without frames, and the decoder's own text for a file it cannot read.
// Thread: any thread; no shared state.
platform::Result<std::vector<float>> load_wav_mono_16k(std::filesystem::path const& path);

}  // namespace tarnik::audio
