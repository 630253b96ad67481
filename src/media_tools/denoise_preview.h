#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/json/json.h"

// The denoise preview of one segment: the segment's stretch of a source audio file run through
// ffmpeg's FFT denoiser into a WAV the front end plays, with "segment:process:" events and the
// segment cancel flags.
namespace fendra::denoise {

struct DenoiseRequest {
    std::filesystem::path project_dir;
    std::string file_id;
    std::string stream_id;
    std::string track_key;
    std::string segment_id;
    std::string source_rel_path;  // the audio to clean, resolved against the project folder
    uint64_t source_offset_ms = 0;
    uint64_t duration_ms = 0;
    float n = 12;                  // noise reduction in dB (afftdn `nr`), 0.01 to 97
    std::optional<float> r;        // noise floor in dB (afftdn `nf`), -80 to -20
    std::optional<std::string> m;  // noise type (afftdn `nt`): "w" white, "v" vinyl, "s" shellac
    std::string job_id;
};

// Where events go: name and payload. Thread: called on the job's thread.
using EventSink = std::function<void(std::string const& name, platform::json::Json payload)>;

// The sample rate of the preview WAV (mono, 16-bit).
inline constexpr uint32_t kDenoiseSampleRate = 48000;

// Runs the preview and returns the path of the written WAV. Argument faults fail before any
// event. Then "segment:process:queued" and "segment:process:started", "segment:process:progress"
// while ffmpeg writes, and exactly one of "segment:process:completed" (with `filePath`),
// "segment:process:failed" (with `error`) or "segment:process:cancelled" (the answer is then
// "cancelled"). The job's cancel flag lives from after "started" until the job ends.
// Thread: blocks its thread until ffmpeg ends; cancel_segment_job may be called from any thread.
platform::Result<std::string> denoise_segment_preview(DenoiseRequest const& request, EventSink const& emit);

// The afftdn filter of a request: "afftdn=nr=<n>[:nf=<r>][:nt=<m>]", or the argument error.
platform::Result<std::string> denoise_filter(float n, std::optional<float> r, std::optional<std::string> const& m);

}  // namespace fendra::denoise
