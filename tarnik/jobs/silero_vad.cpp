#include "tarnik/jobs/silero_vad.h"

#include <filesystem>

#include "tarnik/bridge/envelope.h"
#include "tarnik/silero/silero_vad.h"

namespace tarnik::jobs {

namespace stdfs = std::filesystem;
using platform::Result;

Result<bridge::TarnikSileroVadResponse> run_silero_vad(bridge::TarnikSileroVadRequest const& request) {
    std::error_code ec;
    stdfs::path input = stdfs::path(bridge::absolute_request_path(request.input));
    // Anything at the path passes here (a directory too); the decoder judges it.
    if (!stdfs::exists(input, ec))
        return bridge::make_error("Input audio file not found at path: " + input.string());
    stdfs::path package = stdfs::path(bridge::absolute_request_path(request.modelPath));
    if (!stdfs::is_directory(package, ec))
        return bridge::make_error("Silero VAD model path must be an existing .mlpackage directory: " +
                                  package.string());
    // The detector is synchronous here, so it runs on this thread rather than in a task awaited
    // behind a semaphore.
    auto spans = TRY(silero::SileroVad::detectFile(input, package,
                                                   {.threshold = request.threshold,
                                                    .minSpeechDurationMs = request.minSpeechDurationMs,
                                                    .maxSpeechDurationS = request.maxSpeechDurationS,
                                                    .minSilenceDurationMs = request.minSilenceDurationMs,
                                                    .speechPadMs = request.speechPadMs,
                                                    .returnSeconds = request.returnSeconds}));
    bridge::TarnikSileroVadResponse out;
    out.reserve(spans.size());
    for (auto const& s : spans) out.push_back({s.start, s.end});
    return out;
}

}  // namespace tarnik::jobs
