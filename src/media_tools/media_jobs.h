#pragma once

#include <filesystem>
#include <string>

#include "platform/base/result.h"
#include "src/project/project_data.h"

// The file jobs behind the media commands: probing, stream extraction and waveform peaks. Each
// runs ffprobe or ffmpeg as child processes and blocks its thread until they end; run them on a
// blocking worker.
namespace fendra::media_jobs {

// Probes the entry's media file (its `filePath` resolved against the project folder) with the
// prepared ffprobe, stores the result in the entry (`probed` true, `info` replaced; extracts and
// transcripts already recorded for a stream of the same id and type are kept) through
// update_file_data, and returns the updated entry. A failed update fails the job.
platform::Result<FileData> probe_single_file(std::filesystem::path const& project_dir, FileData entry);

// Extracts every audio stream of the probed entry to `extract_<fileId>_<streamId>.wav` (16 kHz
// mono 16-bit PCM) and every video stream to `extract_<fileId>_<streamId>.mp4` in the project
// folder, records them in the streams' `audioExtract` / `videoExtract`, stores the entry with
// update_file_data and returns it. A failed update is reported on standard error as "Failed to
// update project file after audio extraction: {}" and fails the job with that text.
platform::Result<FileData> extract_audio_from_file(std::filesystem::path const& project_dir, FileData entry);

// Makes the peak files `peaks_<fileId>_<streamId>.json` (with their `_L<n>.bin` levels) of every
// audio stream of the probed entry in the project folder, and returns the entry unchanged.
platform::Result<FileData> ensure_waveforms_for_file(std::filesystem::path const& project_dir, FileData entry);

// Makes the peak files of one audio file (`source_path` resolved against the project folder) in
// the project folder and returns the path of their index.
platform::Result<std::string> ensure_waveform_for_audio_path(std::filesystem::path const& project_dir,
                                                             std::string const& source_path);

// The probe record of ffprobe's JSON answer (`-show_format -show_streams`) for a file of
// `file_size` bytes.
platform::Result<FileProbeInfo> probe_info_from_ffprobe(std::string const& ffprobe_json, int64_t file_size);

}  // namespace fendra::media_jobs
