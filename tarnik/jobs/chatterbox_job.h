#pragma once

// The Chatterbox synthesis job behind "tarnik_chatterbox_run": checks the paths and the model
// folder, conditions on the reference clip (or the stored conditionals), generates speech tokens
// with T3, turns them into 24 kHz speech with S3Gen and its vocoder, and writes the WAV and a JSON
// report of the run.
// Thread: one job at a time per process (F10): the runner takes a turn for the whole job, so memory
// holds one set of networks and each synthesis's generator is used in order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "tarnik/bridge/runners.h"
#include "tarnik/chatterbox/config.h"
#include "tarnik/s3gen/sizes.h"

namespace tarnik::jobs {

using platform::Result;

// The sizes of the four Chatterbox networks the job builds.
struct ChatterboxSizes {
    chatterbox::ChatterboxLlama520MConfig llama = chatterbox::ChatterboxLlama520MConfig::shared();
    chatterbox::ChatterboxS3TokenizerV2Config s3_tokenizer{};
    chatterbox::ChatterboxVoiceEncConfig voice_encoder{};
    s3gen::S3GenSizes s3gen{};

    static ChatterboxSizes shipped() { return {}; }
    // Every network's tiny preset (the same key names), for tests and fixtures.
    static ChatterboxSizes tiny();
};

// What an absent tuning key of a request means; tests lower the token budget of their tiny runs.
struct ChatterboxJobDefaults {
    int64_t maxNewTokens = 1200;
};

// The job as the runtime's Chatterbox engine, building its networks with `sizes`.
std::shared_ptr<bridge::ChatterboxRunner> make_chatterbox_runner(
    ChatterboxSizes sizes = ChatterboxSizes::shipped(), ChatterboxJobDefaults defaults = {});

// The report of one run; members that are absent are left out of the JSON.
struct ChatterboxJSON {
    struct T3Info {
        bool loaded = false;
        std::optional<bool> multilingual;
        std::optional<int64_t> textVocabSize;
        std::optional<int64_t> speechVocabSize;
        std::optional<std::string> error;
    };
    struct S3GenInfo {
        bool loaded = false;
        std::optional<std::string> error;
    };
    struct AudioInfo {
        std::string wavPath;
        int64_t sampleRate = 24000;
        int64_t numSamples = 0;
        std::vector<int64_t> shape;
    };
    struct DebugInfo {
        std::optional<std::string> normalizedText;
        std::optional<std::vector<int64_t>> textTokens0_16;
        std::optional<std::vector<int64_t>> t3Tokens0_16;
        std::optional<std::vector<int64_t>> speechTokens0_16;
        std::optional<std::vector<double>> mel0_16;
        std::optional<std::vector<double>> wav0_16;
    };

    std::string status;
    double timestamp = 0;
    std::string inputText;
    std::string refAudioPath;
    std::optional<std::string> refText;
    std::string modelDir;
    std::vector<std::string> missingModelFiles;
    T3Info t3;
    std::optional<std::vector<int64_t>> speechTokens;
    std::optional<std::string> speechTokensStatus;
    std::optional<S3GenInfo> s3gen;
    std::optional<AudioInfo> audio;
    std::optional<std::vector<int64_t>> melShape;
    std::optional<DebugInfo> debug;

    // The members in declared order, absent ones left out.
    platform::json::Json to_json() const;
};

// The canonical 44-byte-header WAV of 16-bit mono samples at 24 kHz: each sample clamped to [-1, 1]
// (a non-finite one becomes 0), times 32767, rounded, clamped to the 16-bit range.
std::string chatterbox_wav_bytes(std::span<float const> samples);

// The reference clip as the job reads it: decoded at its own rate, mixed to mono, quantised to
// 16 bits and divided by 32767. Returns the samples and the rate.
struct ChatterboxReferenceAudio {
    std::vector<float> samples;
    int64_t sample_rate = 0;
};
Result<ChatterboxReferenceAudio> read_chatterbox_reference(std::filesystem::path const& path);

}  // namespace tarnik::jobs
