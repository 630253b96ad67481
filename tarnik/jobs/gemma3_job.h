#pragma once

#include "platform/base/result.h"
#include "tarnik/bridge/job_records.h"

// The Gemma 3 text job behind "tarnik_gemma3_run": loads the model (bf16) and tokenizer of the
// request's directory, forms the prompt (the user text, optionally a file's text after a blank
// line, in turn markup when the folder has a template), generates and answers with the new text.
// Thread: runs on the thread of the bridge call; jobs at once share nothing (each generation owns
// its random generator).
namespace tarnik::jobs {

platform::Result<bridge::TarnikGemma3Response> run_gemma3(bridge::TarnikGemma3Request const& request);

}  // namespace tarnik::jobs
