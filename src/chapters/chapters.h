#pragma once

#include <string>

#include "platform/base/result.h"
#include "platform/shell/app.h"
#include "src/transcription/transcription.h"

// Chapter text for a transcript, written by the runtime's Gemma 3 model from the SRT subtitles.
//
// Thread: create_chapters_with_gemma blocks on the model; run it on a blocking worker.
namespace fendra::chapters {

// The first "gemma" model of the selected basics group, else its first "gemma3_text" model.
platform::Result<std::string> resolve_gemma_model_path(platform::shell::App& app);

// "chapters:queued", "chapters:started", then "chapters:completed" or "chapters:failed"; answers
// the model's text unchanged. The subtitles go to a private temporary file, removed afterwards.
platform::Result<std::string> create_chapters_with_gemma(platform::shell::App& app, std::string const& srt,
                                                         std::string const& prompt, transcription::Emit const& emit);

}  // namespace fendra::chapters
