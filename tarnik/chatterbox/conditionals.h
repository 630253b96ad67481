#pragma once

// The conditioning of one voice: what T3 needs (speaker embedding, speech-token prompt, emotion)
// and the token-to-waveform generator's reference dictionary. Prepared from a reference clip or
// read from a stored conds.safetensors.

#include <filesystem>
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

class ChatterboxS3TokenizerV2;
class ChatterboxVoiceEncoder;
struct ChatterboxT3Config;

// The conditioning of a reference clip [N] or [1, N] at ref_sr: the generator's reference from its
// first 10 s at 24 kHz (tokenised at 16 kHz), T3's prompt tokens from the first 6 s of a 16 kHz
// copy (at most speech_cond_prompt_len), the speaker embedding from the whole 16 kHz copy, and the
// emotion intensity. Float entries in `dtype`, tokens and lengths i32. Errors: a clip of another
// shape, a rate <= 0, a clip too short for the voice encoder, or the embedder's own.
Result<ChatterboxConditionals> prepare_conditionals(Tensor const& ref_wav, int64_t ref_sr, float exaggeration,
                                                    ChatterboxT3Config const& t3_hp,
                                                    ChatterboxS3TokenizerV2 const& s3_tokenizer,
                                                    ReferenceEmbedder const& s3gen,
                                                    ChatterboxVoiceEncoder const& voice_encoder,
                                                    platform::tensor::Dtype dtype = platform::tensor::Dtype::f32);

// Reads <model_dir>/conds.safetensors ("conds.safetensors not found at <path>" without it): the
// "t3." entries with their defaults (zero speaker, no prompt, emotion 0.5) and every "gen." entry,
// with "prompt_feat_len" derived from "prompt_feat" when missing. A speaker embedding that is not
// 256 values, non-integral prompt tokens or an emotion of more than three axes fail, naming the key.
Result<ChatterboxConditionals> load_conditionals(std::filesystem::path const& model_dir,
                                                 platform::tensor::Dtype dtype = platform::tensor::Dtype::f32);

}  // namespace tarnik::chatterbox
