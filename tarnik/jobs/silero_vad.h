#pragma once

#include "tarnik/bridge/job_records.h"

namespace tarnik::jobs {

// The Silero voice-activity job: both paths checked ("~" expanded), then the detector run on the
// calling thread (docs/silero.md) with the request's options passed through as they are.
// Thread: any thread that may block (a core worker); nothing is shared between calls.
platform::Result<bridge::TarnikSileroVadResponse> run_silero_vad(
    bridge::TarnikSileroVadRequest const& request);

}  // namespace tarnik::jobs
