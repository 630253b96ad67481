#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tarnik/whisper/model.h"
#include "tarnik/whisper/tokenizer.h"
#include "tarnik/whisper/transcriber.h"
#include "tarnik/whisper/transcript.h"
#include "tarnik/whisper/vad_regions.h"

// The recogniser's entry object: one model loaded in f16, its language facts, and transcription
// of a file or samples, over the whole recording or per voice-activity region.
// Thread: one session per job, used on the job's thread; nothing in it is locked.
namespace tarnik::whisper {

struct WhisperDecodeOptions {
    float temperature = 0;
    int64_t bestOf = 1;
    std::optional<float> lengthPenalty;
    bool conditionOnPreviousText = false;
    std::optional<std::string> initialPrompt;
    bool wordTimestamps = false;
    std::optional<double> hallucinationSilenceThreshold;  // accepted, not used
    std::optional<int64_t> maxChunks;
    std::optional<WhisperVADModel> vadModel;
    std::optional<std::string> vadModelPath;
};

inline constexpr char const* kVadRequiresFileInput = "VAD model silero requires file-based transcription.";
inline constexpr char const* kEmptyAudio = "Audio input is empty.";

// A loop update inside `region` as progress over the whole recording of `duration` seconds.
WhisperProgressUpdate mapRegionProgress(WhisperProgressUpdate const& update, WhisperTranscribeRegion const& region,
                                        double duration);

class WhisperSession {
public:
    // Loads the model (f16) and the mel filters; fails with their errors.
    static Result<std::unique_ptr<WhisperSession>> create(std::filesystem::path const& modelDir,
                                                          std::optional<std::string> const& language,
                                                          std::optional<WhisperTask> task,
                                                          std::optional<std::filesystem::path> const& assetsDir);

    // `transcribeFile`: the preloaded samples, or the file read; regions when options.vadModel.
    Result<WhisperTranscription> transcribeFile(std::filesystem::path const& audio,
                                                std::optional<std::vector<float>> preloaded,
                                                WhisperDecodeOptions const& options,
                                                WhisperProgressHandler const& progress);
    Result<WhisperTranscription> transcribe(std::vector<float> const& samples, WhisperDecodeOptions const& options,
                                            WhisperProgressHandler const& progress);

    // The spoken language of the first 30 s, or nothing (never fails).
    std::optional<std::string> detectLanguage(std::vector<float> const& samples) const;

    std::optional<std::string> language() const { return m_last_language ? m_last_language : m_language; }
    std::optional<std::string> const& lastTranscriptionLanguage() const { return m_last_language; }
    std::optional<std::string> const& languageCode() const { return m_language; }
    std::optional<WhisperTask> task() const { return m_task; }
    bool multilingual() const { return m_multilingual; }
    int64_t numLanguages() const { return m_num_languages; }
    std::filesystem::path const& modelDirectory() const { return m_model_dir; }
    WhisperModel const& model() const { return *m_model; }

    // The speech detector regions use (tests give a scripted one).
    void setSpeechDetector(WhisperSpeechDetector detector) { m_detector = std::move(detector); }

private:
    WhisperSession() = default;
    Result<WhisperTokenizer> tokenizerFor(std::optional<std::string> const& language) const;
    Result<WhisperTranscription> run(std::vector<float> const& samples, WhisperTokenizer const& tokenizer,
                                     WhisperDecodeOptions const& options, WhisperProgressHandler const& progress);

    std::filesystem::path m_model_dir;
    std::shared_ptr<WhisperModel const> m_model;
    std::optional<std::string> m_language;
    std::optional<WhisperTask> m_task;
    bool m_multilingual = false;
    int64_t m_num_languages = 0;
    std::optional<std::filesystem::path> m_assets_dir;
    pt::Tensor m_mel_filters;
    std::optional<std::string> m_last_language;
    WhisperSpeechDetector m_detector;
};

}  // namespace tarnik::whisper
