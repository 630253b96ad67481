#pragma once

#include <optional>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/composition.h"
#include "src/export/export_types.h"
#include "src/previewserve/graph.h"

namespace fendra::avf_build {

enum class ScalingMode { Fit = 0, Fill = 1, Stretch = 2 };

// The settings' `scaling`, trimmed and case-blind: "stretch", "fill", anything else (or none) fit.
ScalingMode export_main_image_scaling_mode(std::optional<media_export::ExportVideoSettings> const& settings);

// Places the graph's video segments on a composition track: a freeze frame is one source frame
// stretched over its span, a segment at another speed takes speed × span of source scaled to its
// span. Segment lengths are computed in double. A source that cannot be opened, lacks a video
// track, or whose edit the composition refuses fails with "export source '{}' cannot be used:
// {}" (an export never shows black in place of a picture it could not read).
platform::Result<void> insert_video_segments_on_track(platform::media::Composition& composition,
                                                      platform::media::CompositionTrack& track,
                                                      std::vector<previewserve::graph::PreviewServeVideoSegmentV1> const& segments,
                                                      platform::media::MediaTime frame_duration);

// A playback speed that is finite and above 0, else 1.
double sanitized_speed(double speed);

// The file opened for the export; a path with a NUL character or one that does not open fails
// with "export source '{}' cannot be used: {}".
platform::Result<std::shared_ptr<platform::media::Asset const>> open_export_source(std::string const& path);

}  // namespace fendra::avf_build
