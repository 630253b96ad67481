#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "src/previewserve/av_decode.h"
#include "src/previewserve/graph.h"

// Video source probing: whether a graph path is a still image (PNG, by name), a still image's
// size, and the frame size and rate an export of a graph's video uses.
// Thread: any thread; no shared state.
namespace fendra::previewserve {

struct GraphVideoExportFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 30;
    bool operator==(GraphVideoExportFormat const&) const = default;
};

// The text after the last "." (the whole path without one), lower-cased, is "png".
bool is_still_image_path(std::string const& path);

// A PNG's size from its signature and IHDR chunk (CRC checked), read through a 32 KiB buffered
// reader; rotation 0. Errors: "failed to open still image '{}': {}", "failed to read png
// metadata '{}': {}".
platform::Result<av_decode::VideoSourceDisplayInfo> load_still_image_metadata(std::string const& path);

// The first video path of the graph (main, else camera) decides: its display size scaled to fit
// 1920 x 1080 (never enlarged, even sides) and its nominal rate clamped to 1..30 (30 for a still
// image). Error: "no video source found for AVFoundation export", or the source's error.
platform::Result<GraphVideoExportFormat> resolve_graph_video_export_format(graph::PreviewServeGraphV1 const& graph);

}  // namespace fendra::previewserve
