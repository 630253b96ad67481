#pragma once

// Test support: index-coded clips made once per test process by scripts/make-index-clip, and
// ffmpeg's own extraction of a frame to compare decoded pixels with.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/temp_dir.h"
#include "platform/media/testing/index_clip.h"
#include "platform/process/process.h"

namespace fendra::previewserve::testing {

inline std::string run_tool(std::string program, std::vector<std::string> args) {
    auto out = platform::process::run({std::move(program), std::move(args)});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    return out ? out->stdout_bytes : "";
}

// The clips, by name: "30fps" (1920x1080, 4 s), "24fps" (1920x1080, 2 s), "vfr" (1920x1080,
// 2 s, variable rate), "rot90" (displayed 1080x1920, stored 1920x1080 with a quarter-turn
// matrix, 1 s), "portrait" (1080x1920, 1 s), "disabled" (a not-enabled first track, 640x360),
// "audio" (audio only), "png" (640x480, index 7).
inline std::string clip(std::string const& name) {
    static std::mutex mutex;
    static platform::fs::TempDir dir = *platform::fs::TempDir::create("preview-video-clips");
    static std::map<std::string, std::vector<std::string>> const options = {
        {"30fps", {"--duration", "4"}},
        {"24fps", {"--fps", "24", "--duration", "2"}},
        {"vfr", {"--vfr", "--duration", "2"}},
        {"rot90", {"--size", "1080x1920", "--rotation", "90", "--duration", "1"}},
        {"portrait", {"--size", "1080x1920", "--duration", "1"}},
        {"disabled", {"--size", "640x360", "--disabled-first", "--duration", "1"}},
        {"audio", {"--audio-only", "--duration", "1"}},
        {"png", {"--png", "--size", "640x480", "--index", "7"}},
    };
    std::lock_guard lock(mutex);
    std::string const ext = name == "png" ? ".png" : name == "audio" ? ".m4a" : ".mp4";
    std::filesystem::path const path = dir.path() / (name + ext);
    if (!std::filesystem::exists(path)) {
        std::vector<std::string> args = options.at(name);
        args.insert(args.begin(), path.string());
        run_tool(platform::media::testing::index_clip_script().string(), args);
    }
    return path.string();
}

// ffmpeg's frame at `seconds` (accurate seek), upright, scaled by nearest neighbour to w x h with
// the given YUV matrix, as packed bytes of `pix_fmt` ("rgba" or "nv12").
inline std::string ffmpeg_frame(std::string const& path, double seconds, int w, int h, std::string const& pix_fmt,
                                std::string const& matrix = "bt709") {
    std::string vf = "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=neighbor";
    if (pix_fmt == "rgba") vf += ":in_color_matrix=" + matrix;
    return run_tool("ffmpeg", {"-v", "error", "-ss", fmt::format("{:.3f}", seconds), "-i", path, "-frames:v", "1", "-vf",
                               vf, "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"});
}

}  // namespace fendra::previewserve::testing
