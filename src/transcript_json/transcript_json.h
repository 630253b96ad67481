#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/result.h"

// The "fendra" annotation of a transcript file: which model made it, how long that took, when,
// and in which time base its times are. Each operation rewrites the whole document with sorted
// keys through a temporary renamed over the file, so a failure leaves the previous content.
//
// Thread: synchronous file work on the calling thread.
namespace fendra::transcript_json {

// Sets "transcriptionModelId", "transcriptionElapsedMs" (saturated to 64 bits) and
// "transcribedAtMs" (the wall clock, saturated the same way).
platform::Result<void> annotate_transcript_metadata(std::filesystem::path const& path, std::string_view model_id,
                                                    unsigned __int128 elapsed_ms);

// Sets "timeDomain".
platform::Result<void> annotate_transcript_time_domain(std::filesystem::path const& path,
                                                       std::string_view time_domain);

}  // namespace fendra::transcript_json
