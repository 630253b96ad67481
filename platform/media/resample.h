#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.h"

// Rate conversion of a whole mono signal in memory over libswresample, for callers that hold
// decoded samples already (the speech packages feed their models at the model's own rate).
namespace platform::media {

// `samples` (mono 32-bit float at `from_hz`) converted to `to_hz`; the output holds about
// n * to / from frames, frame k at input time k / to_hz (the filter delay is flushed out).
// Equal rates give a copy. Errors: "cannot resample from {from} Hz to {to} Hz" for a rate of 0
// or above 2^31 - 1, "failed to set up the audio resampler: {why}", "failed to resample audio:
// {why}".
// Thread: any thread; no shared state.
Result<std::vector<float>> resample_mono(std::span<float const> samples, std::uint32_t from_hz, std::uint32_t to_hz);

}  // namespace platform::media
