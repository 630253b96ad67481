#include "morvel/audio/loader.h"

#include <cstring>
#include <system_error>

#include "platform/process/process.h"

namespace morvel::audio::loader {

std::vector<float> samples_from_s16le(std::string_view bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        auto const lo = uint16_t(static_cast<unsigned char>(bytes[2 * i]));
        auto const hi = uint16_t(static_cast<unsigned char>(bytes[2 * i + 1]));
        out[i] = float(int16_t(uint16_t(lo | (hi << 8)))) * (1.0f / 32768.0f);
    }
    return out;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    auto byte = [&](size_t j) { return static_cast<unsigned char>(s[j]); };
    while (i < s.size()) {
        unsigned char const c = byte(i);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // Sequence length and the allowed range of the second byte (no overlongs, no surrogates,
        // nothing above U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        }
        // The longest valid prefix is consumed; an incomplete one becomes one replacement character.
        size_t j = i + 1;
        while (len > 0 && j < i + len && j < s.size()) {
            unsigned char const b = byte(j);
            bool const ok = j == i + 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++j;
        }
        if (len > 0 && j == i + len)
            out.append(s.substr(i, len));
        else
            out += "\xEF\xBF\xBD";
        i = j;
    }
    return out;
}

platform::Result<std::vector<float>> load_audio(std::filesystem::path const& path,
                                                std::optional<std::string> ffmpeg_program) {
    platform::process::Command cmd;
    cmd.program = ffmpeg_program.value_or(kFfmpegProgram);
    cmd.args = {"-nostdin",
                "-threads",
                "0",
                "-i",
                path.string(),
                "-f",
                "s16le",
                "-ac",
                "1",
                "-acodec",
                "pcm_s16le",
                "-ar",
                std::to_string(kSampleRateHz),
                "-"};
    auto out = platform::process::run(cmd);
    if (!out) {
        // The process layer names the program before the system's reason; the message carries
        // the reason alone.
        std::string reason = out.error();
        auto const prefix = fmt::format("Failed to start '{}': ", cmd.program);
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return platform::fail("Failed to run ffmpeg: {}", reason);
    }
    if (!out->success()) return platform::fail("ffmpeg failed: {}", utf8_lossy(out->stderr_bytes));
    std::vector<float> samples = samples_from_s16le(out->stdout_bytes);
    out->stdout_bytes = {};
    if (samples.empty()) return platform::fail("No audio data decoded");
    return samples;
}

}  // namespace morvel::audio::loader
