#pragma once

#include <filesystem>
#include <string_view>

#include "platform/audio/wav_format.h"
#include "platform/base/result.h"

namespace platform::audio {

// Decodes a whole WAV file held in memory: PCM 8-bit unsigned, 16/24/32-bit signed and 32-bit
// float, plain or WAVE_FORMAT_EXTENSIBLE, any channel count. Unknown chunks are skipped; a
// truncated file or a header that contradicts itself is an error ("Invalid WAV data: ..."), and
// nothing outside `bytes` is ever read. A data chunk of size 0xFFFFFFFF (written by tools that
// could not seek back) runs to the end of the data.
Result<WavAudio> decode_wav(std::string_view bytes);

// Reads and decodes the WAV file at `path`; errors name the path.
Result<WavAudio> read_wav_file(std::filesystem::path const& path);

}  // namespace platform::audio
