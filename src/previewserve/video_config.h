#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/document.h"
#include "platform/shell/backend.h"
#include "src/previewserve/graph.h"
#include "src/previewserve/preview_serve_state.h"
#include "src/previewserve/video_config_types.h"

namespace platform::shell {
class App;
}

// A session's video view and camera bubble configuration, and the rules the pump, the frame
// command, the compositor and export share: which sources play at a position, how a camera
// segment's bubble options resolve, where a bubble sits and which window shows a session.
// Thread: the commands take the state's lock for each short step, never while a file is
// measured; the shared functions take no lock.
namespace fendra::previewserve {

using video_render::CameraOverlayOptions;

struct SelectedVideoSources {
    std::string main_path;
    std::uint64_t main_source_ms = 0;
    std::optional<std::string> camera_path;
    std::optional<std::uint64_t> camera_source_ms;
    std::optional<std::string> camera_bubble_size;
    std::optional<std::string> camera_bubble_position;
    bool operator==(SelectedVideoSources const&) const = default;
};

enum class BubbleCorner { TopLeft, TopRight, BottomLeft, BottomRight };

// The corner code export uses: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
inline int bubble_corner_code(BubbleCorner c) {
    return static_cast<int>(c);
}

// The render geometry `previewserve_video_set_view` answers.
struct PreviewServeViewGeometry {
    std::uint32_t source_width = 1920;
    std::uint32_t source_height = 1080;
    double display_width_css = 1280;
    double display_height_css = 720;
    std::uint32_t render_width_px = 1280;
    std::uint32_t render_height_px = 720;
    double effective_render_scale = 1.0;
    bool operator==(PreviewServeViewGeometry const&) const = default;
};
platform::json::Json geometry_json(PreviewServeViewGeometry const& g);

struct VideoSetConfigRequest {
    std::string session_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<CameraOverlayOptions> camera_overlay;
    std::optional<video_render::VideoFrameFormat> frame_format;
};

struct VideoSetViewRequest {
    std::string session_id;
    std::optional<double> available_width_css;
    std::optional<double> available_height_css;
    std::optional<std::uint64_t> position_ms;
    std::optional<double> device_pixel_ratio;
    std::optional<CameraOverlayOptions> camera_overlay;
    std::optional<video_render::VideoFrameFormat> frame_format;
    std::optional<std::string> target_window_label;
};

// Error: "lock poisoned".
platform::Result<void> video_set_config(PreviewServeState& state, VideoSetConfigRequest const& request);
platform::Result<PreviewServeViewGeometry> video_set_view(PreviewServeState& state, VideoSetViewRequest const& request);

// The display size of a source for the view: measured once per file revision through the
// state's display_info_cache (the lock is not held while the file is read). Falls back to 1920 x
// 1080 when the file cannot be measured.
std::pair<std::uint32_t, std::uint32_t> measured_source_size(PreviewServeState& state, std::string const& path);

// The geometry for a source size, an available CSS size and a device pixel ratio.
PreviewServeViewGeometry compute_view_geometry(std::uint32_t source_width, std::uint32_t source_height,
                                               double available_width, double available_height, double dpr,
                                               bool nv12);

std::optional<SelectedVideoSources> select_video_sources_for_graph(graph::PreviewServeGraphV1 const& graph,
                                                                   std::uint64_t position_ms,
                                                                   bool camera_overlay_enabled);
std::optional<CameraOverlayOptions> resolve_camera_overlay_options(std::optional<CameraOverlayOptions> options,
                                                                  graph::PreviewServeVideoSegmentV1 const& segment);
std::optional<CameraOverlayOptions> merge_camera_bubble_overrides(std::optional<CameraOverlayOptions> const& options,
                                                                 std::optional<std::string> const& size_override,
                                                                 std::optional<std::string> const& position_override);
bool camera_bubble_override_enables_overlay(std::optional<std::string> const& size_override);
bool camera_overlay_can_be_visible(std::optional<CameraOverlayOptions> const& options,
                                   std::vector<graph::PreviewServeVideoSegmentV1> const& camera_segments);
BubbleCorner normalize_camera_bubble_position(std::string const& text);

// The window that shows a session: the labelled one, else "main", else the first open one.
std::optional<platform::shell::WindowInfo> resolve_native_overlay_window(
    std::vector<platform::shell::WindowInfo> const& windows, std::optional<std::string> const& label);
std::optional<platform::shell::WindowInfo> resolve_native_overlay_window(platform::shell::App const& app,
                                                                         std::optional<std::string> const& label);

}  // namespace fendra::previewserve
