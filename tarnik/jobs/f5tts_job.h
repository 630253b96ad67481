#pragma once

#include <filesystem>
#include <optional>

#include "tarnik/bridge/job_records.h"

namespace tarnik::jobs {

// The F5-TTS job: the request's folders, reference, output and settings checked in order before
// anything is loaded, then the model and the vocoder loaded anew, speech generated and written as
// a 24 kHz mono 16-bit WAV file through a temporary and a rename (docs/f5tts.md).
// Thread: runs on the calling thread, which must be one that may block (a core worker); nothing is
// shared between calls.
platform::Result<bridge::TarnikF5Response> run_f5tts(bridge::TarnikF5Request const& request);

// The mel filter-bank file for the vocoder: TARNIK_VOCOS_FILTERBANK ("~" expanded) when it names an
// existing file, else the first "mel_filters.npy" of the assets (when given), Vocos and model
// folders; none when there is no such file.
std::optional<std::filesystem::path> resolve_vocos_filterbank_url(
    std::filesystem::path const& model, std::filesystem::path const& vocos,
    std::optional<std::filesystem::path> const& assets_directory);

}  // namespace tarnik::jobs
