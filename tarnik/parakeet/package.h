#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/tensor.h"

// The Parakeet speech-to-text package the Parakeet job calls: a model loaded from its folder,
// the package's audio loader and resampler, and aligned decoding of a sample array into text,
// sentences and sub-word tokens with their times (docs/speech-packages.md).
namespace tarnik::parakeet {

using platform::Result;
namespace pt = platform::tensor;

// The decoding parameters of one call; the job passes the same values for every region.
struct DecodingParameters {
    int64_t maxTokens = 8192;  // per decoded chunk
    double temperature = 0.0;
    double topP = 0.95;
    int64_t topK = 0;
    bool verbose = false;
    std::string language = "en";
    double chunkDurationSeconds = 1200.0;
    double minChunkDurationSeconds = 1.0;
};

struct AlignedToken {
    int64_t id = 0;
    std::string text;  // begins with a space where a new word starts
    double start = 0;  // seconds from the start of the samples
    double duration = 0;
};

struct AlignedSentence {
    std::string text;
    double start = 0;
    double end = 0;
    std::vector<AlignedToken> tokens;
};

struct AlignedResult {
    std::string text;
    std::string language;  // the language the call was made with
    std::vector<AlignedSentence> sentences;
};

// A file's audio as stored: `samples` is [frames] for one channel, [frames, channels] otherwise.
struct LoadedAudio {
    pt::Tensor samples;
    uint32_t sampleRateHz = 0;
};

// A loaded model. Thread: generate() on one thread at a time (it keeps no state between calls,
// but the job never shares one).
class ParakeetModel {
public:
    virtual ~ParakeetModel() = default;
    // The rate the model's front end expects, from its preprocessing configuration.
    virtual uint32_t sampleRateHz() const = 0;
    // The aligned transcription of mono samples at sampleRateHz().
    virtual Result<AlignedResult> generate(std::span<float const> samples, DecodingParameters const& params) = 0;
};

// The package's operations, each a plain function so that a job test can stand in for any one.
struct ParakeetPackage {
    std::function<Result<std::unique_ptr<ParakeetModel>>(std::filesystem::path const& dir)> loadModel;
    std::function<Result<LoadedAudio>(std::filesystem::path const& path)> loadAudio;
    std::function<Result<std::vector<float>>(std::span<float const> samples, uint32_t fromHz, uint32_t toHz)>
        resample;
};

// The real package: the engine of tarnik/parakeet, platform/media's native-format decode and its
// libswresample resampler.
ParakeetPackage defaultParakeetPackage();

// The file's first audio stream at its own rate and channel count ([frames] or [frames, channels]).
Result<LoadedAudio> loadAudio(std::filesystem::path const& path);

}  // namespace tarnik::parakeet
