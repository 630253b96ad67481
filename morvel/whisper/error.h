#pragma once

#include <string>

#include <fmt/format.h>

// The one error type of the engine's transcription entry.
namespace morvel::whisper {

struct WhisperError {
    enum class Kind {
        ModelLoading,
        AudioProcessing,
        Io,
        Json,
        Morvel,
    };

    Kind kind = Kind::Morvel;
    std::string message;

    static WhisperError model_loading(std::string message) { return {Kind::ModelLoading, std::move(message)}; }
    static WhisperError audio_processing(std::string message) { return {Kind::AudioProcessing, std::move(message)}; }
    static WhisperError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static WhisperError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static WhisperError morvel(std::string message) { return {Kind::Morvel, std::move(message)}; }

    // The display text: the kind's prefix and the message.
    std::string text() const {
        switch (kind) {
        case Kind::ModelLoading: return fmt::format("Model loading failed: {}", message);
        case Kind::AudioProcessing: return fmt::format("Audio processing failed: {}", message);
        case Kind::Io: return fmt::format("IO error: {}", message);
        case Kind::Json: return fmt::format("JSON error: {}", message);
        case Kind::Morvel: break;
        }
        return fmt::format("Morvel error: {}", message);
    }
};

}  // namespace morvel::whisper
