#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/tensor.h"
#include "platform/tokenizers/tokenizer.h"
#include "tarnik/parakeet/config.h"
#include "tarnik/parakeet/package.h"

// The Parakeet TDT network: the log-mel front end, the FastConformer encoder (8x depthwise
// striding subsampling, Conformer blocks with relative-position self-attention, a convolution
// module and half-step feed-forwards) and the token-and-duration transducer (LSTM prediction
// network, joint network, greedy decoding of tokens with their frame durations).
// Immutable after loading: the weights are shared by every call; decoding state lives in the call.
namespace tarnik::parakeet {

// One table of every tensor the loader reads, by its name in model.safetensors, with its shape
// from the configuration (docs/speech-packages.md lists it).
struct TensorSpec {
    std::string name;
    pt::Shape shape;
};
std::vector<TensorSpec> tensorLayout(ParakeetConfig const& config);

// A token the transducer emitted: its id, the encoder frame it was emitted at and its frames.
struct DecodedToken {
    int64_t id = 0;
    int64_t frame = 0;
    int64_t frames = 0;
};

class ParakeetNetwork {
public:
    // config.json, model.safetensors (every tensor checked by name, dtype and shape) and the
    // vocabulary, from `dir`.
    static Result<std::shared_ptr<ParakeetNetwork const>> load(std::filesystem::path const& dir);
    // The same from a checked configuration and tensors already read (f32, f16 or bf16).
    static Result<std::shared_ptr<ParakeetNetwork const>> fromTensors(ParakeetConfig config,
                                                                      std::map<std::string, pt::Tensor> tensors,
                                                                      std::filesystem::path const& dir);

    ParakeetConfig const& config() const { return m_config; }

    // Mono samples at the model's rate -> per-feature-normalised log-mel [frames, features].
    pt::Tensor features(std::span<float const> samples) const;
    // Log-mel [frames, features] -> encoder output [frames / 8 (rounded up), d_model]. The
    // subsampling runs over blocks of `subsamplingBlock` output steps (the result is the same).
    pt::Tensor encode(pt::Tensor const& features, int64_t subsamplingBlock = 512) const;
    // Greedy token-and-duration decoding of one encoder output, at most `maxTokens` tokens.
    std::vector<DecodedToken> decode(pt::Tensor const& encoded, int64_t maxTokens) const;
    // The token's text: its piece with "▁" read as a space.
    std::string tokenText(int64_t id) const;

private:
    ParakeetNetwork() = default;
    pt::Tensor const& w(std::string const& name) const;
    pt::Tensor subsample(pt::Tensor const& features) const;
    pt::Tensor feedForward(pt::Tensor const& x, std::string const& prefix) const;
    pt::Tensor selfAttention(pt::Tensor const& x, pt::Tensor const& pos, std::string const& prefix) const;
    pt::Tensor convModule(pt::Tensor const& x, std::string const& prefix) const;
    std::optional<pt::Tensor> bias(std::string const& name) const;

    ParakeetConfig m_config;
    std::map<std::string, pt::Tensor> m_tensors;
    pt::Tensor m_melFilters;  // [features, nFft / 2 + 1]
    pt::Tensor m_window;      // [nFft], the Hann window centred
    std::optional<platform::tokenizers::Tokenizer> m_tokenizer;
};

// The package's model: the network plus chunking, token times and sentences.
class ParakeetEngineModel final : public ParakeetModel {
public:
    explicit ParakeetEngineModel(std::shared_ptr<ParakeetNetwork const> network) : m_network(std::move(network)) {}
    uint32_t sampleRateHz() const override { return m_network->config().preprocessor.sampleRate; }
    Result<AlignedResult> generate(std::span<float const> samples, DecodingParameters const& params) override;
    ParakeetNetwork const& network() const { return *m_network; }

private:
    std::shared_ptr<ParakeetNetwork const> m_network;
};

Result<std::unique_ptr<ParakeetModel>> loadModel(std::filesystem::path const& dir);

// Chunk bounds in samples: whole chunks of `chunk` samples, a remainder under `minChunk` joined to
// the last one; one chunk when everything fits.
std::vector<std::pair<size_t, size_t>> chunkBounds(size_t count, size_t chunk, size_t minChunk);

// Tokens with times grouped into sentences ending after ".", "!" or "?" (and their CJK forms);
// the full text is every token's text, trimmed.
AlignedResult alignedResult(std::vector<AlignedToken> tokens);

// The Slaney-style mel filter bank [nMels, nFft / 2 + 1] (area-normalised triangles from 0 Hz to
// half the rate).
pt::Tensor slaneyMelFilters(uint32_t sampleRate, int64_t nFft, int64_t nMels);

}  // namespace tarnik::parakeet
