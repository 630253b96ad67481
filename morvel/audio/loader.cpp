#include "morvel/audio/loader.h"

#include <cstring>
#include <system_error>

#include "platform/fs/process_paths.h"
#include "platform/process/process.h"

namespace morvel::audio::loader {

std::string default_ffmpeg_program() {
    if (auto dir = platform::fs::APP_DATA_DIR.get()) {
        auto const prepared = *dir / "models" / "ffmpeg-binaries" / "ffmpeg";
        std::error_code ec;
        if (std::filesystem::is_regular_file(prepared, ec)) return prepared.string();
    }
    return "ffmpeg";
}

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
    auto cont = [&](size_t j) { return j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        auto const c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        bool ok = len > 0;
        for (size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
        if (ok && len == 3) {
            auto const c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && len == 4) {
            auto const c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // A maximal invalid prefix is replaced once: skip the lead byte and its valid
            // continuation bytes.
            size_t j = i + 1;
            if (len > 1)
                while (j < i + len && cont(j)) ++j;
            i = j;
        }
    }
    return out;
}

platform::Result<std::vector<float>> load_audio(std::filesystem::path const& path,
                                                std::optional<std::string> ffmpeg_program) {
    platform::process::Command cmd;
    cmd.program = ffmpeg_program.value_or(default_ffmpeg_program());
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
    if (!out) return platform::fail("Failed to run ffmpeg: {}", out.error());
    if (!out->success()) return platform::fail("ffmpeg failed: {}", utf8_lossy(out->stderr_bytes));
    std::vector<float> samples = samples_from_s16le(out->stdout_bytes);
    out->stdout_bytes = {};
    if (samples.empty()) return platform::fail("No audio data decoded");
    return samples;
}

}  // namespace morvel::audio::loader
