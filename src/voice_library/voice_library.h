#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/result.h"

// The voice library's temporary files and the text of a transcript file.
namespace fendra::voice_library {

// A new path in data/voices/tmp under the recorded application data directory ("." before it is
// recorded): "{prefix}-{unix seconds}-{nanoseconds}.{extension}". Creates nothing.
platform::Result<std::filesystem::path> voice_tmp_path(std::string_view prefix, std::string_view extension);

// The transcript's "text" with white space collapsed and trimmed; when that is empty, the
// segments' texts treated the same and joined with single spaces; empty for anything else.
std::string extract_transcript_text(std::string_view transcript_json);

// "failed to create voices tmp dir: {}"
std::string voices_tmp_dir_error(std::string_view reason);

}  // namespace fendra::voice_library
