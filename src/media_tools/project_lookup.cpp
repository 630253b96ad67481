#include "src/media_tools/project_lookup.h"

#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace fendra::composition_audio {

platform::Result<TrackAudio> find_track_audio(std::filesystem::path const& project_dir,
                                              audio_snippets::TrackKey key) {
    auto text = platform::fs::read_file(project_dir / "project.json");
    if (!text) return platform::fail("Failed to read project.json: {}", text.error());
    auto doc = platform::json::parse_value(*text);
    if (!doc) return platform::fail("Failed to parse project.json: {}", doc.error());
    auto const& files = (*doc)["files"];
    for (auto const& file : files) {
        if (file.value("id", -1) != key.file_id) continue;
        if (!file.contains("info") || file["info"].is_null()) return platform::fail("file info missing");
        auto const& info = file["info"];
        for (auto const& stream : info["streams"]) {
            if (stream.value("id", -1) != key.stream_id) continue;
            if (!stream.contains("audioExtract") || stream["audioExtract"].is_null()) {
                return platform::fail("audio extract missing for stream");
            }
            std::string path = stream["audioExtract"]["filePath"];
            return TrackAudio{path.starts_with('/') ? std::filesystem::path(path) : project_dir / path,
                              info["duration"].get<int64_t>()};
        }
        return platform::fail("stream id {} not found", key.stream_id);
    }
    return platform::fail("file id {} not found in project", key.file_id);
}

}  // namespace fendra::composition_audio
