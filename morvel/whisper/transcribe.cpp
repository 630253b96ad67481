#include "morvel/whisper/transcribe.h"

namespace morvel::whisper::transcribe {

std::expected<std::string, WhisperError> transcribe(TranscribeOptions const&) {
    return std::unexpected(WhisperError::morvel("the morvel engine is not built yet"));
}

}  // namespace morvel::whisper::transcribe
