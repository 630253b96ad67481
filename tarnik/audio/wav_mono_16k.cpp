#include "tarnik/audio/wav_mono_16k.h"

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/media/audio_probe.h"

namespace tarnik::audio {

namespace {

std::string unsupported_format(double sample_rate_hz, std::uint32_t channels) {
    return fmt::format("Expected 16 kHz mono WAV. Got sampleRate={}, channels={}.",
                       platform::format_double_with_point(sample_rate_hz), channels);
}

}  // namespace

platform::Result<std::vector<float>> load_wav_mono_16k(std::filesystem::path const& path) {
    // The format is read from the headers first, so a file of the wrong format is refused before
    // any of it is decoded.
    platform::media::AudioStreamFormat format = TRY(platform::media::probe_audio_format(path));
    if (format.sample_rate_hz != kExpectedSampleRate || format.channels != 1)
        return std::unexpected(unsupported_format(format.sample_rate_hz, format.channels));
    platform::media::DecodedAudio decoded = TRY(platform::media::decode_audio_native(path));
    // The decoder opens the stream again; a file that changed in between is judged by what it
    // decoded to.
    if (decoded.sample_rate_hz != kExpectedSampleRate || decoded.channels != 1)
        return std::unexpected(unsupported_format(decoded.sample_rate_hz, decoded.channels));
    if (decoded.frames == 0) return platform::fail("Audio file is empty.");
    return std::move(decoded.samples);
}

}  // namespace tarnik::audio
