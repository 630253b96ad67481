#pragma once

// For tests only: what ffprobe says of a movie, and the frame codes its video carries (32 blocks
// of 16 x 16 along the top edge, white = 1, as the capture peers and the synthetic camera paint
// them). Header-only, so no library of the product carries it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture/testing/capture_peers.h"
#include "platform/process/process.h"

namespace fendra::recording::testing {

inline nlohmann::json probe(std::string const& path) {
    auto out = platform::process::run(
        {"ffprobe", {"-v", "error", "-of", "json", "-count_frames", "-show_streams", "-show_format", path}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    return out && out->success() ? nlohmann::json::parse(out->stdout_bytes) : nlohmann::json::object();
}

// One code per decoded frame, in decoding order (no frame repeated or dropped to fill time).
inline std::vector<std::uint32_t> frame_codes(std::string const& movie, int width, int height) {
    auto out = platform::process::run({"ffmpeg", {"-v", "error", "-i", movie, "-map", "0:v:0", "-vsync", "passthrough",
                                                  "-f", "rawvideo", "-pix_fmt", "gray", "-"}});
    std::vector<std::uint32_t> codes;
    if (!out || !out->success()) return codes;
    std::size_t const frame = static_cast<std::size_t>(width) * height;
    for (std::size_t at = 0; at + frame <= out->stdout_bytes.size(); at += frame)
        codes.push_back(platform::capture::testing::read_code(
            reinterpret_cast<std::uint8_t const*>(out->stdout_bytes.data()) + at, width, 1, 16));
    return codes;
}

}  // namespace fendra::recording::testing
