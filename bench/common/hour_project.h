#pragma once

// The media benchmarks' project: an hour of 16 kHz audio and a timeline of 720 five-second segments
// cut from it with jumps, some sped up and some quieter (the shape of an edited screen recording).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/process_paths.h"
#include "platform/process/process.h"
#include "src/media_tools/tool_paths.h"

namespace fendra::bench {

// Runs a tool and says why on stderr when it fails.
inline bool run_tool(std::string const& program, std::vector<std::string> args) {
    auto out = platform::process::run({.program = program, .args = std::move(args)});
    if (!out || !out->success()) {
        std::fprintf(stderr, "%s failed: %s\n", program.c_str(), out ? out->stderr_bytes.c_str() : out.error().c_str());
        return false;
    }
    return true;
}

// Writes the project into `dir` (app data under dir/app with ffmpeg in its tools folder, the extract
// from the lavfi `aevalsrc` expression, project.json, ts_1_0.json) and returns the timeline's JSON.
inline std::string write_hour_project(std::filesystem::path const& d, std::string const& aevalsrc_expression) {
    namespace fs = std::filesystem;
    platform::fs::APP_DATA_DIR.set(d / "app");
    fs::create_directories(utils::ffmpeg_tools_dir(d / "app"));
    fs::copy_file("/usr/bin/ffmpeg", utils::ffmpeg_tools_dir(d / "app") / "ffmpeg");
    run_tool("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                 fmt::format("aevalsrc={}:s=16000:d=3700", aevalsrc_expression), "-c:a", "pcm_s16le",
                                 "-y", (d / "extract_1_0.wav").string()});
    std::ofstream(d / "project.json")
        << R"({"files":[{"id":1,"probed":true,"filePath":"src.wav","removed":false,"info":{"duration":3700000,)"
           R"("size":1,"bitRate":"1","formatName":"wav","streams":[{"id":0,"streamType":"audio",)"
           R"("codecName":"pcm_s16le","audioExtract":{"sampleRate":16000,"filePath":"extract_1_0.wav"}}]}}]})";
    std::string base;
    for (int i = 0; i < 720; ++i) {
        double const speed = i % 7 == 0 ? 1.25 : 1.0;
        double const volume = i % 5 == 0 ? 0.5 : 1.0;
        base += fmt::format(R"({}{{"start":{},"end":{},"sourceOffset":{},"playbackSpeed":{},"volume":{}}})",
                            i ? "," : "", i * 5000, i * 5000 + 4800, i * 5100 + 37, speed, volume);
    }
    std::string timeline = fmt::format(
        R"({{"track":{{"fileId":1,"streamId":0,"mediaType":"audio","source":{{"path":"src.wav"}}}},)"
        R"("totalDuration":3600000,"base":[{}]}})",
        base);
    std::ofstream(d / "ts_1_0.json") << timeline;
    return timeline;
}

}  // namespace fendra::bench
