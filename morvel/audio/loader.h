#pragma once

// Decoding of any audio or video file ffmpeg reads to 16 kHz mono samples.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace morvel::audio::loader {

inline constexpr int kSampleRateHz = 16000;

// The ffmpeg to run: found by name through this process's PATH, never the tools prepared in the
// application data directory.
inline constexpr char const* kFfmpegProgram = "ffmpeg";

// Samples (s16 / 32768) of `path`, decoded by the ffmpeg child `ffmpeg_program` (default as
// above). Errors: "Failed to run ffmpeg: {}" (the system's reason when the child cannot start),
// "ffmpeg failed: {}", "No audio data decoded".
// Blocks until the child has ended; its output pipes are drained together.
platform::Result<std::vector<float>> load_audio(std::filesystem::path const& path,
                                                std::optional<std::string> ffmpeg_program = std::nullopt);

// Samples from raw s16le bytes (a trailing odd byte ignored).
std::vector<float> samples_from_s16le(std::string_view bytes);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace morvel::audio::loader
