#pragma once

// Helpers for the tests of this module that run the real ffmpeg and ffprobe. Header-only so that it
// stays out of the library.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/fs/process_paths.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/media_tools/tool_paths.h"

namespace fendra::media_test {

namespace fs = std::filesystem;

// Makes sure the process-wide application data directory holds the ffmpeg tools: links to the
// system's programs under models/ffmpeg-binaries/. Sets the directory to a temporary one (removed
// when the test program ends) when no test has set it yet: it can only be set once per process.
inline fs::path install_system_tools() {
    static std::optional<platform::fs::TempDir> owned;
    if (!platform::fs::APP_DATA_DIR.get()) {
        auto dir = platform::fs::TempDir::create("fendra-media-appdata");
        if (dir && platform::fs::APP_DATA_DIR.set(dir->path())) owned.emplace(std::move(*dir));
    }
    auto const app_data = platform::fs::APP_DATA_DIR.get().value_or(".");
    auto const dir = utils::ffmpeg_tools_dir(app_data);
    std::error_code error;
    fs::create_directories(dir, error);
    for (char const* name : {"ffmpeg", "ffprobe"}) {
        if (!fs::exists(dir / name)) fs::create_symlink(fs::path("/usr/bin") / name, dir / name, error);
    }
    return app_data;
}

// Runs a system tool and fails the test when it does not succeed.
inline std::string run_tool(std::string const& program, std::vector<std::string> args) {
    auto out = platform::process::run({.program = program, .args = std::move(args)});
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return {};
    EXPECT_TRUE(out->success()) << program << ": " << out->stderr_bytes;
    return out->stdout_bytes;
}

// Writes a mono sine (or silence when `frequency_hz` is 0) of `seconds` at `rate` as 16-bit WAV.
inline void make_tone(fs::path const& path, double frequency_hz, double seconds, int rate = 48000,
                      double amplitude = 0.5) {
    std::string source = frequency_hz > 0
                             ? fmt::format("aevalsrc={}*sin(2*PI*{}*t):s={}:d={}", amplitude, frequency_hz, rate, seconds)
                             : fmt::format("anullsrc=r={}:cl=mono", rate);
    std::vector<std::string> args{"-hide_banner", "-v", "error", "-f", "lavfi", "-i", source};
    if (frequency_hz <= 0) args.insert(args.end(), {"-t", fmt::format("{}", seconds)});
    args.insert(args.end(), {"-ac", "1", "-c:a", "pcm_s16le", "-y", path.string()});
    run_tool("/usr/bin/ffmpeg", args);
}

// The audio of `path` as mono 16-bit samples at its own rate, decoded by ffmpeg.
inline std::vector<int16_t> decode_s16(fs::path const& path) {
    auto raw = run_tool("/usr/bin/ffmpeg",
                        {"-hide_banner", "-v", "error", "-i", path.string(), "-f", "s16le", "-ac", "1", "-"});
    std::vector<int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

// ffprobe's description of the first stream of `path`.
inline nlohmann::json probe_stream(fs::path const& path) {
    auto text = run_tool("/usr/bin/ffprobe", {"-v", "error", "-show_streams", "-of", "json", path.string()});
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) return {};
    return json["streams"][0];
}

// Peak absolute sample value in [begin, end).
inline int peak(std::vector<int16_t> const& samples, size_t begin, size_t end) {
    int value = 0;
    for (size_t i = begin; i < std::min(end, samples.size()); ++i) value = std::max(value, std::abs(int(samples[i])));
    return value;
}

// Number of sign changes per second in [begin, end): about twice the frequency of a sine.
inline double zero_crossings_per_second(std::vector<int16_t> const& samples, size_t begin, size_t end, int rate) {
    int count = 0;
    for (size_t i = begin + 1; i < std::min(end, samples.size()); ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++count;
    }
    return count * double(rate) / double(end - begin);
}

}  // namespace fendra::media_test

namespace fendra::media_test {

// sox's maximum amplitude (0 to 1) of [start_s, start_s + length_s) of `path`.
inline double sox_max_amplitude(fs::path const& path, double start_s, double length_s) {
    auto out = platform::process::run({.program = "sox",
                                       .args = {path.string(), "-n", "trim", fmt::format("{}", start_s),
                                                fmt::format("{}", length_s), "stat"}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    if (!out) return -1;
    auto at = out->stderr_bytes.find("Maximum amplitude:");
    if (at == std::string::npos) return -1;
    return std::stod(out->stderr_bytes.substr(at + 18));
}

// Runs sox with `args` and fails the test when it does not succeed.
inline void sox(std::vector<std::string> args) { run_tool("/usr/bin/sox", std::move(args)); }

}  // namespace fendra::media_test
