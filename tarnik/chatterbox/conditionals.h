#pragma once

// The conditioning of one voice: what T3 needs (speaker embedding, speech-token prompt, emotion)
// and the token-to-waveform generator's reference dictionary. Prepared from a reference clip or
// read from a stored conds.safetensors.

#include <map>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/tensor.h"

namespace tarnik::chatterbox {

using platform::Result;
using platform::tensor::Tensor;

// T3's conditioning of one request.
struct ChatterboxT3Cond {
    Tensor speaker_emb;                               // [B, speaker_embed_size]
    std::optional<Tensor> clap_emb;                   // must be absent
    std::optional<Tensor> cond_prompt_speech_tokens;  // i32 [B, P]
    std::optional<Tensor> cond_prompt_speech_emb;     // [B, P, D], filled from the tokens by T3
    std::optional<Tensor> emotion_adv;                // a scalar, [B], [B, N] or [B, N, 1]
};

// The generator's reference entries by name: "prompt_token" i32 [1, Np], "prompt_token_len" i32
// [1], "prompt_feat" [1, Tp, 80], "prompt_feat_len" i32 [1], "embedding" [1, 192]; a stored file
// may carry more.
using ChatterboxGenRef = std::map<std::string, Tensor>;

struct ChatterboxConditionals {
    ChatterboxT3Cond t3;
    ChatterboxGenRef gen;
};

// The generator's reference embedding, as the conditioning preparer sees it. The token-to-mel
// model implements it; tests pass a stand-in.
// Thread: called on the preparing thread only.
class ReferenceEmbedder {
public:
    virtual ~ReferenceEmbedder() = default;
    // The five reference entries of a 24 kHz clip f32 [N] (sample_rate 24000) and its speech
    // tokens i32 [1, Nt] from the speech tokenizer.
    virtual Result<ChatterboxGenRef> embed_ref(Tensor const& wav24k, int sample_rate, Tensor const& tokens) const = 0;
};

}  // namespace tarnik::chatterbox
