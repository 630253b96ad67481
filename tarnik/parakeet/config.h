#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"

// The checked configuration of a Parakeet TDT model folder (config.json as the published folder
// carries it: the training configuration's preprocessor, encoder, decoder, joint and decoding
// sections). The folder is downloaded input: every value is checked before anything is sized by it.
namespace tarnik::parakeet {

using platform::Result;

struct PreprocessorConfig {
    uint32_t sampleRate = 16000;
    int64_t nFft = 512;
    int64_t winLength = 400;  // window_size x sample rate
    int64_t hopLength = 160;  // window_stride x sample rate
    int64_t features = 128;
    double preemph = 0.97;    // 0 turns the pre-emphasis off
    bool normalizePerFeature = true;
};

struct EncoderConfig {
    int64_t featIn = 128;
    int64_t nLayers = 24;
    int64_t dModel = 1024;
    int64_t nHeads = 8;
    int64_t ffExpansionFactor = 4;
    int64_t convKernelSize = 9;
    int64_t subsamplingFactor = 8;
    int64_t subsamplingConvChannels = 256;
    bool xscaling = true;
    bool useBias = true;
    int64_t ffHidden() const { return dModel * ffExpansionFactor; }
    int64_t headDim() const { return dModel / nHeads; }
    int subsamplingStages() const;
    // Mel bands left after the subsampling's strided convolutions.
    int64_t subsampledFeatures() const;
};

struct TransducerConfig {
    int64_t vocabSize = 8192;  // blank is the id after the last piece
    int64_t predHidden = 640;
    int64_t predRnnLayers = 2;
    int64_t jointHidden = 640;
    std::vector<int64_t> durations{0, 1, 2, 3, 4};
    int64_t maxSymbolsPerStep = 10;
    std::vector<std::string> vocabulary;  // SentencePiece pieces, "▁" marking a word start
    int64_t blank() const { return vocabSize; }
    int64_t jointOutputs() const { return vocabSize + 1 + int64_t(durations.size()); }
};

struct ParakeetConfig {
    PreprocessorConfig preprocessor;
    EncoderConfig encoder;
    TransducerConfig transducer;
    // Seconds per encoder frame: subsampling factor x hop / rate (80 ms for the published model).
    double secondsPerFrame() const;
};

// Reads and checks `dir`/config.json; the vocabulary comes from its joint section, or from a
// tokenizer.json beside it when the section has none. Errors name the member and the folder.
Result<ParakeetConfig> loadConfig(std::filesystem::path const& dir);
// The same checks over a parsed configuration; `dir` is for the messages and the tokenizer.
Result<ParakeetConfig> parseConfig(nlohmann::json const& json, std::filesystem::path const& dir);

}  // namespace tarnik::parakeet
