#pragma once

// For tests and benchmarks only: where ffmpeg finds the flashes of a movie's picture and the
// beeps of an audio track, to measure how far sound and picture are apart. Header-only.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.h"

namespace fendra::recording::testing {

// Each decoded frame's time in seconds and mean luma (0-255), by ffmpeg's signalstats.
inline std::vector<std::pair<double, double>> frame_brightness(std::string const& movie) {
    auto out = platform::process::run(
        {"ffmpeg", {"-v", "error", "-i", movie, "-map", "0:v:0", "-vf",
                    "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=/dev/stdout", "-f", "null", "-"}});
    std::vector<std::pair<double, double>> frames;
    if (!out || !out->success()) return frames;
    std::istringstream lines(out->stdout_bytes);
    double pts = 0;
    for (std::string line; std::getline(lines, line);) {
        if (auto at = line.find("pts_time:"); at != std::string::npos) pts = std::stod(line.substr(at + 9));
        if (auto at = line.find("YAVG="); at != std::string::npos) frames.emplace_back(pts, std::stod(line.substr(at + 5)));
    }
    return frames;
}

// Onsets in seconds: a frame brighter than mid-grey after dark ones.
inline std::vector<double> flash_onsets(std::vector<std::pair<double, double>> const& frames) {
    std::vector<double> onsets;
    bool bright = false;
    for (auto [pts, luma] : frames) {
        bool const now = luma > 128.0;
        if (now && !bright) onsets.push_back(pts);
        bright = now;
    }
    return onsets;
}

inline std::vector<double> flash_onsets(std::string const& movie) { return flash_onsets(frame_brightness(movie)); }

// Onsets in seconds of loud sound after at least 300 ms of quiet.
inline std::vector<double> sound_onsets(std::vector<float> const& mono, int rate) {
    std::vector<double> onsets;
    std::int64_t last_loud = -rate;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) < 0.1f) continue;
        if (static_cast<std::int64_t>(i) - last_loud > rate * 3 / 10) onsets.push_back(static_cast<double>(i) / rate);
        last_loud = static_cast<std::int64_t>(i);
    }
    return onsets;
}

// An audio track at 48 kHz mono as ffmpeg decodes it: placed by its timestamps
// (aresample=async), or with `by_timestamps` false its packets in order, as simple players do.
inline std::vector<float> ffmpeg_audio(std::string const& path, int stream = 0, bool by_timestamps = true) {
    std::vector<std::string> args{"-v", "error", "-i", path, "-map", fmt::format("0:a:{}", stream)};
    if (by_timestamps) args.insert(args.end(), {"-af", "aresample=async=1"});
    args.insert(args.end(), {"-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
    auto out = platform::process::run({"ffmpeg", std::move(args)});
    std::vector<float> samples;
    if (!out || !out->success()) return samples;
    samples.resize(out->stdout_bytes.size() / sizeof(float));
    std::memcpy(samples.data(), out->stdout_bytes.data(), samples.size() * sizeof(float));
    return samples;
}


// Each flash's distance to the nearest beep in seconds (beep + shift - flash), for the flashes
// with a beep within half a second; `unpaired` (when given) counts the flashes without one.
inline std::vector<double> beep_offsets(std::vector<double> const& flashes, std::vector<double> const& beeps,
                                        double shift_s = 0, std::size_t* unpaired = nullptr) {
    std::vector<double> out;
    std::size_t missing = 0;
    for (double f : flashes) {
        double best = 1e9;
        for (double b : beeps)
            if (std::fabs(b + shift_s - f) < std::fabs(best)) best = b + shift_s - f;
        if (std::fabs(best) < 0.5)
            out.push_back(best);
        else
            ++missing;
    }
    if (unpaired) *unpaired = missing;
    return out;
}

}  // namespace fendra::recording::testing
