#pragma once

#include "platform/base/result.h"
#include "platform/media/media_time.h"

namespace fendra::avf_build {

// The exact frame duration of a rate: the 1001 family (23.976, 29.97, 59.94, 119.88) as
// 1001/(1000·n), whole rates as 1/n, anything else as the reduced fraction of fps·10^6.
// Errors: "invalid export frame rate: {}", "invalid export frame rate numerator: {}",
// "export frame rate timescale overflow for fps {}".
platform::Result<platform::media::MediaTime> frame_duration_for_fps(double fps);

}  // namespace fendra::avf_build
