#pragma once

#include "tarnik/bridge/job_records.h"

namespace tarnik::jobs {

// The disfluency tagging job: model directory and package checked ("~" expanded), blank
// sentences dropped, one tagger opened and every remaining sentence tagged in order
// (docs/disfluency.md). The first failure ends the job.
// Thread: the calling thread; nothing is shared between calls but the compiled copy on disk.
platform::Result<bridge::TarnikDisfluencyBertResponse> run_disfluency_bert(
    bridge::TarnikDisfluencyBertRequest const& request);

}  // namespace tarnik::jobs
