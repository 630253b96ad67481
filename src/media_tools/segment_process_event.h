#pragma once

#include <optional>
#include <string>

#include "platform/json/json.h"

// The payload of every "segment:process:" event (denoise previews, segment re-transcription and
// re-alignment), with its keys in the order the front end reads them.
namespace fendra::segment_process {

struct SegmentProcessEvent {
    std::string job_id;
    std::string track_key;
    std::string segment_id;
    std::optional<unsigned> percent;
    std::optional<std::string> file_path;
    std::optional<std::string> error;
    std::string kind;  // "retranscribe" or "denoise"

    platform::json::Json to_json() const {
        platform::json::Json payload = platform::json::Json::object();
        payload["jobId"] = job_id;
        payload["trackKey"] = track_key;
        payload["segmentId"] = segment_id;
        payload["percent"] = percent ? platform::json::Json(*percent) : platform::json::Json();
        payload["filePath"] = file_path ? platform::json::Json(*file_path) : platform::json::Json();
        payload["error"] = error ? platform::json::Json(*error) : platform::json::Json();
        payload["kind"] = kind;
        return payload;
    }
};

}  // namespace fendra::segment_process
