#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/base/result.h"
#include "platform/json/document.h"

// The settings of a Gemma 3 text model, read key by key from its config.json: a key that is
// absent or holds a value of another kind takes its default.
// Thread: plain values and functions; any thread.
namespace tarnik::gemma3 {

using platform::Result;
using Json = platform::json::Json;

struct Gemma3TextConfig {
    std::string modelType = "gemma3_text";
    int64_t hiddenSize = 1152;
    int64_t intermediateSize = 6912;
    int64_t numHiddenLayers = 26;
    int64_t numAttentionHeads = 4;
    int64_t numKeyValueHeads = 1;
    int64_t headDim = 256;
    int64_t slidingWindow = 512;
    int64_t slidingWindowPattern = 6;
    float ropeGlobalBaseFreq = 1000000.0f;
    float ropeLocalBaseFreq = 10000.0f;
    bool ropeTraditional = false;
    float rmsNormEps = 1e-6f;
    int64_t vocabSize = 262144;
    float queryPreAttnScalar = 256.0f;

    bool operator==(Gemma3TextConfig const&) const = default;

    // Never fails: every missing or unusable key takes its default.
    static Gemma3TextConfig from_dictionary(Json const& object);
    // Reads and parses the file; "config.json must be a JSON object" when its top level is not one.
    static Result<Gemma3TextConfig> load(std::filesystem::path const& configJson);

    // Whether a network can be built from these settings: an error naming the key otherwise
    // (a pattern of 0 would divide by zero, KV heads must share the query heads evenly, ...).
    Result<void> check() const;

    // Block i attends globally (full cache, global rope base) when (i + 1) is a multiple of the
    // pattern; all other blocks use the sliding window.
    bool is_global_layer(int64_t index) const { return (index + 1) % slidingWindowPattern == 0; }
};

// A JSON integer, or a number with its fraction cut toward zero; nothing for any other value
// (and for a number with no 64-bit integer value).
std::optional<int64_t> json_integer(Json const& value);

}  // namespace tarnik::gemma3
