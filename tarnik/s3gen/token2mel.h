#pragma once

// The token-to-mel model: the speaker encoder and the flow. `embed_ref` turns a reference clip and
// its speech tokens into the reference dictionary; the call generates the mel frames of new tokens
// in that voice, with the reference's mel frames as the known beginning.

#include "platform/tensor/module.h"
#include "tarnik/chatterbox/conditionals.h"
#include "tarnik/s3gen/campplus.h"
#include "tarnik/s3gen/flow.h"
#include "tarnik/s3gen/sizes.h"

namespace tarnik::s3gen {

namespace pt = platform::tensor;

struct S3GenRefDict {
    pt::Tensor prompt_token;      // i32 [1, Np]
    pt::Tensor prompt_token_len;  // i32 [1]
    pt::Tensor prompt_feat;       // f32 [1, Tp, 80]
    pt::Tensor prompt_feat_len;   // i32 [1]
    pt::Tensor embedding;         // f32 [1, 192]

    // The five entries of a conditionals' generator part; a missing one is
    // "conds missing required gen key: <key>".
    static Result<S3GenRefDict> from_gen(chatterbox::ChatterboxGenRef const& gen);
    chatterbox::ChatterboxGenRef to_gen() const;
};

// The speaker vector [B, 192] of 16 kHz audio [N] or [B, N]: Kaldi filter bank, per-row mean
// removal, zero frames padding the shorter rows. Fewer than 400 samples (one 25 ms window) is an error.
Result<pt::Tensor> campplus_inference(S3GenXvectorCAMPPlus const& campplus, pt::Tensor const& wav16k);

class S3GenS3Token2Mel : public pt::Module, public chatterbox::ReferenceEmbedder {
public:
    explicit S3GenS3Token2Mel(S3GenSizes const& sizes);

    // ref_wav [N] or [1, N] at ref_sr, tokens [Nt] or [1, Nt]. A clip under one mel frame
    // (721 samples at 24 kHz) is an error.
    Result<S3GenRefDict> embed_ref_dict(pt::Tensor const& ref_wav, int ref_sr,
                                        pt::Tensor const& ref_speech_tokens) const;
    Result<chatterbox::ChatterboxGenRef> embed_ref(pt::Tensor const& wav24k, int sample_rate,
                                                   pt::Tensor const& tokens) const override;

    // New tokens [N] or [1, N] -> mel frames [1, 80, T] of those tokens only.
    Result<pt::Tensor> flow_inference(pt::Tensor const& speech_tokens, S3GenRefDict const& ref_dict,
                                      bool finalize) const;

    S3GenXvectorCAMPPlus const& speaker_encoder() const;
    S3GenCausalMaskedDiffWithXvec const& flow() const;
    S3GenCausalMaskedDiffWithXvec& flow();
    S3GenSizes const& sizes() const { return m_sizes; }

protected:
    S3GenSizes m_sizes;
};

}  // namespace tarnik::s3gen
