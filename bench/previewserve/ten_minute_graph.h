#pragma once

// The ten-minute render graph of the preview-audio benchmarks and the ffmpeg job that mixes the
// same clip ranges (atrim by -ss/-t, adelay, volume, amix without normalisation).
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/previewserve/graph.h"

namespace bench_previewserve {

using fendra::previewserve::graph::PreviewServeGraphV1;

struct Clip {
    std::string path;
    std::uint64_t comp_start_ms, comp_end_ms, source_start_ms;
    float volume;
};

struct TenMinuteGraph {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("bench-previewserve");
    std::vector<Clip> clips;
    PreviewServeGraphV1 graph;
    TenMinuteGraph() {
        // Four 70 s sources: three tones as WAV at 48 and 44.1 kHz and one as AAC.
        std::vector<std::string> sources;
        struct Source { int hz; int rate; char const* ext; };
        for (auto [hz, rate, ext] : {Source{220, 48000, "wav"}, Source{330, 44100, "wav"}, Source{440, 48000, "m4a"},
                                     Source{550, 48000, "wav"}}) {
            auto path = (dir.path() / fmt::format("tone{}.{}", hz, ext)).string();
            auto made = platform::process::run(
                {"ffmpeg",
                 {"-v", "error", "-y", "-f", "lavfi", "-i",
                  fmt::format("sine=frequency={}:sample_rate={}:duration=70", hz, rate), "-ac", "2", path}});
            if (!made || !made->success()) std::abort();
            sources.push_back(path);
        }
        // Track a: 60 segments of 9.5 s every 10 s; track b: 20 segments of 25 s every 30 s,
        // overlapping track a.
        graph.audio_tracks.push_back({"a", false, {}});
        graph.audio_tracks.push_back({"b", false, {}});
        for (int i = 0; i < 60; ++i)
            clips.push_back({sources[i % 3], i * 10000ull, i * 10000ull + 9500, (i % 5) * 10000ull, 0.4f});
        for (int i = 0; i < 20; ++i)
            clips.push_back({sources[3], i * 30000ull + 2000, i * 30000ull + 27000, (i % 3) * 15000ull, 0.3f});
        for (std::size_t i = 0; i < clips.size(); ++i) {
            auto const& c = clips[i];
            graph.audio_tracks[i < 60 ? 0 : 1].segments.push_back(
                {c.path, c.comp_start_ms, c.comp_end_ms, c.source_start_ms, 1.0f, c.volume});
        }
    }
    std::vector<std::string> ffmpeg_args(std::string const& out) const {
        std::vector<std::string> args = {"-v", "error", "-y"};
        for (auto const& c : clips) {
            args.insert(args.end(), {"-ss", fmt::format("{:.3f}", c.source_start_ms / 1000.0), "-t",
                                     fmt::format("{:.3f}", (c.comp_end_ms - c.comp_start_ms) / 1000.0), "-i", c.path});
        }
        std::string filter;
        for (std::size_t i = 0; i < clips.size(); ++i)
            filter += fmt::format("[{}:a]aresample=48000,volume={},adelay={}|{}[s{}];", i, clips[i].volume,
                                  clips[i].comp_start_ms, clips[i].comp_start_ms, i);
        for (std::size_t i = 0; i < clips.size(); ++i) filter += fmt::format("[s{}]", i);
        filter += fmt::format("amix=inputs={}:normalize=0:duration=longest[out]", clips.size());
        args.insert(args.end(), {"-filter_complex", filter, "-map", "[out]", "-c:a", "pcm_s16le", "-ar", "48000",
                                 "-ac", "2", out});
        return args;
    }
};

}  // namespace bench_previewserve
