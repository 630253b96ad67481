#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/tensor/module.h"
#include "platform/tensor/tensor.h"

// The Whisper encoder-decoder network. Weights are immutable once loaded (stored in the model's
// element type, f16 for the session, and read as f32 by every kernel); everything a decode
// changes lives in a WhisperDecoderKVCache the caller owns.
namespace tarnik::whisper {

namespace pt = platform::tensor;

// The ten sizes of config.json.
struct WhisperModelDimensions {
    int64_t nMels = 0;
    int64_t nAudioCtx = 0;
    int64_t nAudioState = 0;
    int64_t nAudioHead = 0;
    int64_t nAudioLayer = 0;
    int64_t nVocab = 0;
    int64_t nTextCtx = 0;
    int64_t nTextState = 0;
    int64_t nTextHead = 0;
    int64_t nTextLayer = 0;
};

inline auto const& json_schema(WhisperModelDimensions const*) {
    using platform::json::field;
    using D = WhisperModelDimensions;
    static auto const s = platform::json::record<D>(
        "WhisperModelDimensions", field("n_mels", &D::nMels), field("n_audio_ctx", &D::nAudioCtx),
        field("n_audio_state", &D::nAudioState), field("n_audio_head", &D::nAudioHead),
        field("n_audio_layer", &D::nAudioLayer), field("n_vocab", &D::nVocab), field("n_text_ctx", &D::nTextCtx),
        field("n_text_state", &D::nTextState), field("n_text_head", &D::nTextHead),
        field("n_text_layer", &D::nTextLayer));
    return s;
}

// Per decoder block: self-attention keys and values preallocated to nTextCtx positions and
// written in place (equal to concatenating each step's), and the cross-attention projections of
// the window's audio features, made by the first pass and reused by every later one.
struct WhisperResidualAttentionBlockKVCache {
    pt::Tensor selfKey, selfValue;    // [B, nTextCtx, D] f32; the first `length` positions hold data
    pt::Tensor crossKey, crossValue;  // [B or 1, nAudioCtx, D]
};

// The caches of one decode (one per decoder block) and the positions already written.
struct WhisperDecoderKVCache {
    std::vector<WhisperResidualAttentionBlockKVCache> blocks;
    int64_t length = 0;
};

// Encoder, decoder and word-timing heads; built with zeros and filled by the loader.
// Thread: after loading, any thread may run passes at once (each with its own caches).
class WhisperModel : public pt::Module {
public:
    WhisperModel(WhisperModelDimensions const& dims, pt::Dtype dtype);

    WhisperModelDimensions const& dims() const { return m_dims; }
    pt::Dtype dtype() const { return m_dtype; }
    std::vector<std::pair<int64_t, int64_t>> const& alignmentHeads() const { return m_alignment_heads; }
    // Replaces the heads from an [H, 2] integer array; any other shape, or zero rows, keeps them.
    void setAlignmentHeads(pt::Tensor const& heads);

    // [frames, nMels] or [B, frames, nMels] (f32), padded or trimmed to 2 * nAudioCtx frames ->
    // audio features [B, nAudioCtx, nAudioState] f32.
    pt::Tensor encode(pt::Tensor const& mel) const;

    // A fresh cache for `batch` rows.
    WhisperDecoderKVCache makeCache(int64_t batch) const;

    // One decoder pass over tokens [B, T] (integers) at the cache's position (0 without one):
    // logits [B, T, nVocab] f32, or only at `positions` ([B, positions.size(), nVocab]) when given.
    // With a cache the new keys are written into it and its length advances by T.
    pt::Tensor forward(pt::Tensor const& tokens, pt::Tensor const& audioFeatures, WhisperDecoderKVCache* cache,
                       std::optional<std::vector<int64_t>> const& positions = std::nullopt) const;

    // An uncached pass that also returns each block's cross-attention scores before the softmax,
    // [B, nTextHead, T, nAudioCtx] f32 per block, in block order.
    std::pair<pt::Tensor, std::vector<pt::Tensor>> forwardWithCrossQK(pt::Tensor const& tokens,
                                                                       pt::Tensor const& audioFeatures) const;

    // One uncached pass; logits f32.
    pt::Tensor logits(pt::Tensor const& tokens, pt::Tensor const& audioFeatures) const {
        return forward(tokens, audioFeatures, nullptr);
    }

    // ---- model-level decoding loops (one row, no timestamp rules) ----
    struct DecodeStats {
        std::vector<int64_t> tokens;  // prefix + generated, the end id included when generated
        float avgLogprob = 0;
        float noSpeechProb = 0;
    };
    std::vector<int64_t> decode(pt::Tensor const& mel, int64_t maxNewTokens, std::vector<int64_t> const& prefixTokens,
                                int64_t endToken, float temperature) const;
    std::vector<int64_t> decode(pt::Tensor const& mel, int64_t maxTokens, int64_t startToken, int64_t endToken,
                                float temperature) const;
    std::vector<int64_t> greedyDecode(pt::Tensor const& mel, int64_t maxTokens, int64_t startToken,
                                      int64_t endToken) const;
    DecodeStats decodeWithStats(pt::Tensor const& mel, int64_t maxNewTokens, std::vector<int64_t> const& prefixTokens,
                                int64_t endToken, float temperature, std::optional<int64_t> noSpeechToken,
                                int64_t sotIndex, std::vector<int64_t> const& suppressedTokens) const;
    DecodeStats decodeBestOfWithStats(pt::Tensor const& mel, int64_t maxNewTokens,
                                      std::vector<int64_t> const& prefixTokens, int64_t endToken, float temperature,
                                      std::optional<int64_t> noSpeechToken, int64_t sotIndex,
                                      std::vector<int64_t> const& suppressedTokens, int64_t bestOf,
                                      std::optional<float> lengthPenalty) const;

private:
    pt::Tensor mlp(pt::Module const& block, pt::Tensor const& x) const;

    WhisperModelDimensions m_dims;
    pt::Dtype m_dtype;
    std::vector<std::pair<int64_t, int64_t>> m_alignment_heads;
    pt::Tensor m_audio_positions;  // [nAudioCtx, nAudioState] in the element type
    std::vector<pt::Module*> m_encoder_blocks, m_decoder_blocks;
    pt::Module* m_encoder = nullptr;
    pt::Module* m_decoder = nullptr;
};

}  // namespace tarnik::whisper
