#include "platform/audio/wav_format.h"

namespace platform::audio {

std::string_view wav_sample_format_name(WavSampleFormat format) {
    switch (format) {
        case WavSampleFormat::PcmU8:
            return "u8";
        case WavSampleFormat::PcmS16:
            return "s16";
        case WavSampleFormat::PcmS24:
            return "s24";
        case WavSampleFormat::PcmS32:
            return "s32";
        case WavSampleFormat::Float32:
            return "f32";
    }
    return "unknown";
}

std::size_t wav_bytes_per_sample(WavSampleFormat format) {
    switch (format) {
        case WavSampleFormat::PcmU8:
            return 1;
        case WavSampleFormat::PcmS16:
            return 2;
        case WavSampleFormat::PcmS24:
            return 3;
        case WavSampleFormat::PcmS32:
            return 4;
        case WavSampleFormat::Float32:
            return 4;
    }
    return 0;
}

}  // namespace platform::audio
