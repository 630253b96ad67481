#include "tarnik/silero/silero_vad.h"
#include "tarnik/whisper/vad_regions.h"

namespace tarnik::whisper {

// Detection runs on the calling thread: the session waits for it anyway, so no task and no
// semaphore stand between them.
WhisperSpeechDetector sileroSpeechDetector() {
    return [](std::filesystem::path const& audio,
              std::filesystem::path const& package) -> Result<std::vector<WhisperVADSegment>> {
        auto spans = TRY(tarnik::silero::SileroVad::detectFile(audio, package, {}));
        std::vector<WhisperVADSegment> out;
        out.reserve(spans.size());
        for (auto const& s : spans) out.push_back({double(s.start), double(s.end)});
        return out;
    };
}

}  // namespace tarnik::whisper
